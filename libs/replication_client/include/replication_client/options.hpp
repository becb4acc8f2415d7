// The texts of the replication commands that carry options.
//
// Each builder returns the exact command text; none fails. Values placed between
// single quotes (label, REL_OIDS, FROM_LSN) have every quote doubled, so no value can
// end its quotes early; the program's own values (a backup identifier, a log
// position) hold none and are sent unchanged. Slot names are written bare and are
// checked by `check_slot_name` before a command carrying one is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "replication_client/error.hpp"

namespace pglink::replication_client {

// The kind of slot CREATE_REPLICATION_SLOT makes; the program makes physical slots only.
enum class ReplicationSlotOptions {
    PhysicalReserveWal,  // "PHYSICAL RESERVE_WAL"
    Physical,            // "PHYSICAL"
};
[[nodiscard]] std::string to_sql_options(ReplicationSlotOptions options);

// Non-empty and only lower-case ASCII letters, digits and "_", as the server allows;
// otherwise "invalid configuration".
[[nodiscard]] std::expected<void, Error> check_slot_name(std::string_view name);

enum class SlotKind { Physical, Logical };

// "START_REPLICATION[ SLOT name][ PHYSICAL|LOGICAL] <start>[ TIMELINE n];"
struct StartReplicationOptions {
    std::optional<std::string> slot_name = std::nullopt;
    std::optional<SlotKind> kind = std::nullopt;
    std::string start_position = {};  // a log position in its text form, written unaltered
    std::optional<std::uint64_t> timeline = std::nullopt;

    [[nodiscard]] std::string to_sql_options() const;
};

// The options of BASE_BACKUP. A flag is written only when it is set to true.
struct BaseBackupOptions {
    std::optional<std::string> label = std::nullopt;
    std::optional<bool> progress = std::nullopt;
    std::optional<bool> fast = std::nullopt;  // fast checkpoint
    std::optional<bool> wal = std::nullopt;   // WAL inside the main archive
    // The server ends the backup without waiting for the WAL it needs to be archived
    // (for a backup that carries its WAL itself).
    std::optional<bool> nowait = std::nullopt;
    std::optional<std::uint64_t> max_rate = std::nullopt;  // kB/s
    std::optional<bool> tablespace_map = std::nullopt;
    std::optional<bool> noverify_checksums = std::nullopt;

    // The syntax of servers before version 15: "BASE_BACKUP LABEL 'x' PROGRESS FAST WAL
    // NOWAIT MAX_RATE n TABLESPACE_MAP NOVERIFY_CHECKSUMS;".
    [[nodiscard]] std::string to_sql_options() const;
};

// BASE_BACKUP with the NXD server's own options.
struct BaseBackupOptionsExt {
    BaseBackupOptions options = {};
    std::optional<std::string> rel_oids = std::nullopt;  // never set by the program
    std::optional<std::string> from_lsn = std::nullopt;  // an incremental base backup from this position

    // From server version 150000 on: "BASE_BACKUP (MANIFEST 'no', TARGET 'client',
    // LABEL '...', REL_OIDS '...', FROM_LSN '...', PROGRESS, CHECKPOINT 'fast', WAL,
    // WAIT false, MAX_RATE n, TABLESPACE_MAP, VERIFY_CHECKSUMS 0);". Below it (and for version 0,
    // unknown) the old syntax, with " REL_OIDS '...';" or else " FROM_LSN '...'" (no
    // final ";") replacing the final ";".
    [[nodiscard]] std::string to_sql_options(std::uint32_t server_version) const;
};

// The server version from which BASE_BACKUP takes the parenthesised syntax and sends
// its archives in one copy stream.
inline constexpr std::uint32_t k_new_base_backup_syntax = 150000;

}  // namespace pglink::replication_client
