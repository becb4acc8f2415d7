// The `restore` subcommand: its options, its error, and the command that rebuilds a
// data directory from a backup chain and prepares it for point-in-time recovery.
//
// A restore fills an empty (or missing) directory: the full backup of the chain
// first, then each incremental backup on top of it, then, unless the backup needs no
// recovery and none was asked for, "recovery.signal" and the recovery settings
// ("dorvane.conf", included from "nxd.auto.conf") whose `restore_command` lets the
// server fetch archived WAL through this program. A copy that gets no recovery
// settings but whose own configuration includes "dorvane.conf" (a cluster restored
// before) gets that file empty, or it would not start. A copy that gets them gets
// them read and unopposed: the recovery settings of its own "postgresql.auto.conf"
// are commented out, and its "postgresql.conf" is made to include "nxd.auto.conf".
// A timeline the backup does not lie on is refused before anything is made. The catalog is only read. A
// failure leaves what was done in place; a new attempt needs an empty target again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "common_errors.hpp"
#include "directory/database_directory.hpp"
#include "directory/directory.hpp"
#include "errors/error.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/config/config.hpp"
#include "files/files.hpp"
#include "nxdx/pure/page.hpp"
#include "subcommands/restore/pitr_utils.hpp"
#include "subcommands/tablespace_mapping.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::directory::restore_target {
class RestoreTarget;
}
namespace dorvane::subcommands::restore::remote_restore {
class RemoteConnection;
}

namespace dorvane::subcommands::restore {

struct TargetChecks;

enum class ErrorKind {
    IncrementalRestoreError,
    UnarchiveError,
    CompressionError,
    NoBackupFoundToRestore,
    TablespacesMap,
    StartBackupIsNotDone,
    FsUtilsError,
    CommonError,
    ConfigError,
    DirError,
    FileError,
    RemoteError,
    RemoteDorVaneNotFound,
    RemoteDorVaneError,
    IncorrectLsnValue,
    TargetLsnMustBeGreaterThan,
    IncorrectTargetTimeValue,
    TargetTimeMustBeLaterThan,
    CatalogError,
    // An empty recovery target, a transaction number the server cannot stop at, a
    // restore point name longer than the server keeps.
    IncorrectTargetValue,
    // A target time later than now (beyond the clock difference allowed).
    TargetTimeLaterThanNow,
    // A timeline the backup does not lie on: earlier than the backup's, without a
    // history in the archive, or whose history does not hold the backup.
    TimelineWithoutBackup,
};
// Wrapping variants show their own name and carry the lower error as their cause;
// the others show their message key's text.
using Error = ::errors::Error<ErrorKind>;

using ::errors::CausePtr;

[[nodiscard]] Error incremental_restore_error(const std::string& identifier, CausePtr source);
[[nodiscard]] Error unarchive_error(const std::string& identifier, CausePtr source);
[[nodiscard]] Error compression_error(CausePtr source);
[[nodiscard]] Error no_backup_found_to_restore(const std::string& identifier, const std::filesystem::path& catalog_path);
[[nodiscard]] Error tablespaces_map(CausePtr source);
[[nodiscard]] Error start_backup_is_not_done(const std::string& identifier);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error config_error(files::config::Error source);
[[nodiscard]] Error catalog_error(catalog::Error source);
[[nodiscard]] Error dir_error(directory::Error source);
[[nodiscard]] Error file_error(files::Error source);
[[nodiscard]] Error remote_error(CausePtr source);
// The probe "dorvane apply-inc --version" ended with `exit_status`: 127, the remote
// shell found no program; another status, with the first line of its error output.
[[nodiscard]] Error remote_dorvane_not_found(const std::string& wanted, int exit_status, std::string_view err);
// The probe answered with a release whose major and minor numbers differ from `wanted`.
[[nodiscard]] Error remote_dorvane_other_version(const std::string& wanted, std::string_view answer);
[[nodiscard]] Error remote_dorvane_error(const std::string& text);
[[nodiscard]] Error incorrect_lsn_value(const std::string& param);
[[nodiscard]] Error target_lsn_must_be_greater_than(const std::string& param, nxdx::pure::page::Lsn stop_lsn);
[[nodiscard]] Error incorrect_target_time_value(const std::string& param);
[[nodiscard]] Error target_time_must_be_later_than(const std::string& param, const std::string& after_time);
// A target time refused for why it names no instant: a local time skipped
// ("target_time_skipped") or shown twice ("target_time_repeated") by the zone it is
// read in, else "incorrect_target_time_value".
[[nodiscard]] Error unread_target_time(const std::string& param, const pitr_utils::UnreadTime& why);
// `option` without its dashes ("target-name").
[[nodiscard]] Error empty_target_value(const std::string& option);
[[nodiscard]] Error incorrect_target_xid_value(const std::string& param);
[[nodiscard]] Error target_name_too_long(const std::string& param);
[[nodiscard]] Error target_time_later_than_now(const std::string& param, const std::string& now,
                                               std::int64_t skew_seconds);

struct RestoreOpt {
    std::filesystem::path catalog_dir;                                 // -B (BACKUPS_DIR)
    std::string identifier;                                            // -i
    std::filesystem::path database_dir;                                // -D (PGDATA), empty or missing
    std::optional<std::string> connection;                             // -C: SSH target of a remote restore
    std::optional<std::vector<TablespaceMapping>> tablespace_mapping;  // -T, repeatable
    std::optional<std::uint64_t> jobs;                                 // -j, --threads
    std::optional<std::filesystem::path> wal_directory;               // --wal-directory; none: catalog_dir
    bool no_checksum = false;                                          // --no-checksum
    pitr_utils::PitrTarget pitr_target;
    pitr_utils::PitrSettings pitr_settings;
    app::opt::Param param;

    // Refuses what the restore must not start with, before anything is made or
    // locked: a recovery target the server cannot stop at (empty, a malformed
    // transaction number, a local time its zone skips or shows twice, a time later
    // than now), a `--timeline` the server does not read, and a target,
    // the data directory or a `-T` place, inside a backups directory or the WAL
    // directory, or around one (see `target_placement`); a remote restore's targets
    // lie on another host and are not compared. Writes nothing.
    [[nodiscard]] std::expected<void, Error> check_before_start() const;

    // Runs the restore; returns the bytes restored. A restore that fails after it
    // began writing removes what it wrote (see `directory::partial_target`).
    [[nodiscard]] std::expected<std::uint64_t, Error> restore_db(app::CommonOptions common);

    // Attaches the `-T` relocations to the chain's tablespaces. Without relocations
    // nothing changes; relocations without tablespaces, or naming a location no
    // tablespace has, are refused.
    [[nodiscard]] std::expected<void, tablespaces::Error> add_tablespaces_maps(
        std::optional<tablespaces::TablespacesInfo>& tablespaces) const;

private:
    // The requested backup's chain, full backup first, once it proved fit to restore:
    // the backup `Done` and before the recovery target, every backup of the chain
    // there, holding only files and directories, and (without `--no-checksum`) with
    // the checksum it recorded. Reads only.
    [[nodiscard]] std::expected<std::vector<const catalog::Backup*>, Error> checked_chain(
        const catalog::Catalog& catalog, const progressbar::MaybeProgressBar& progress,
        const TargetChecks& checks) const;
    // The restore of the checked chain into the claimed target, its tablespace places
    // claimed too.
    [[nodiscard]] std::expected<std::uint64_t, Error> restore_into(
        const catalog::Catalog& catalog, const progressbar::MaybeProgressBar& progress,
        const std::vector<const catalog::Backup*>& chain, files::config::ConfigOptions settings,
        const std::string& restore_command, const std::optional<tablespaces::TablespacesInfo>& tablespaces,
        directory::restore_target::RestoreTarget& target);
};

// Creates "recovery.signal" among the settings files of a data directory, new and
// empty, replacing whatever stood at its name.
[[nodiscard]] std::expected<void, Error> create_restore_file(files::config::SettingsFiles& files);

}  // namespace dorvane::subcommands::restore
