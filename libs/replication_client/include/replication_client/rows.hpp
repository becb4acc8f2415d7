// The result rows of the replication commands.
//
// A row gives its columns by name, each text or NULL; readers look columns up by name,
// so the order the server sends them in does not matter. A column the reader needs
// that the row lacks, or whose text is not valid UTF-8, is "Unexpected server
// response"; so is a required column that is NULL. Numbers that do not read are
// "error parsing response from server" with the parse error as cause, except the
// timeline of a base-backup position row (see `BaseBackupInfo`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "replication_client/error.hpp"

namespace pglink::replication_client {

// One row of a result set in text form. Cheap to copy; keeps its result alive.
class Row {
public:
    Row(std::shared_ptr<const PGresult> result, int row) : result_(std::move(result)), row_(row) {}

    // The column's text, nullopt when NULL; "Unexpected server response" when the row
    // has no such column or its text is not UTF-8.
    [[nodiscard]] std::expected<std::optional<std::string_view>, Error> get(std::string_view column) const;
    // The same for a column that must not be NULL.
    [[nodiscard]] std::expected<std::string_view, Error> required(std::string_view column) const;

private:
    std::shared_ptr<const PGresult> result_;
    int row_;
};

// IDENTIFY_SYSTEM.
struct SystemInformation {
    std::string systemid;
    std::uint64_t timeline = 0;
    std::string xlogpos;                // the server's text form of its current WAL position
    std::optional<std::string> dbname;  // absent on a "replication=true" connection

    [[nodiscard]] static std::expected<SystemInformation, Error> try_from_row(const Row& row);
};

// TIMELINE_HISTORY: the history file of one timeline.
struct TimelineHistory {
    std::uint64_t id = 0;  // read from the file name "0000000A.history"
    std::string content;   // the file's bytes

    [[nodiscard]] static std::expected<TimelineHistory, Error> try_from_row(const Row& row);
};

// CREATE_REPLICATION_SLOT.
struct ReplicationSlotInfo {
    std::string slot_name;
    std::string consistent_point;
    std::optional<std::string> snapshot_name;
    std::optional<std::string> output_plugin;

    [[nodiscard]] static std::expected<ReplicationSlotInfo, Error> try_from_row(const Row& row);
};

// A start- or end-position row of BASE_BACKUP ("recptr", "tli"). A "tli" that does
// not read is "Unexpected server response".
struct BaseBackupInfo {
    std::string wal;  // the position as the server wrote it ("16/B374D848")
    std::uint64_t timeline_id = 0;

    [[nodiscard]] static std::expected<BaseBackupInfo, Error> try_from_row(const Row& row);
};

// A tablespace row of BASE_BACKUP. The main data directory's row has neither object
// id nor location; `size` (kB, approximate) is sent only when progress was asked for.
// The catalog stores this value inside its tablespace records.
struct TablespaceInfo {
    std::optional<std::uint64_t> tablespace_location_id;
    std::optional<std::filesystem::path> tablespace_location;
    std::optional<std::int64_t> size;

    [[nodiscard]] static std::expected<TablespaceInfo, Error> try_from_row(const Row& row);

    friend bool operator==(const TablespaceInfo&, const TablespaceInfo&) = default;
};

}  // namespace pglink::replication_client
