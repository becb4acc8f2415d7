// The `backup` subcommand: its options, its error, and the command itself.
//
// The options are plain data filled by the command-line parser of the frame. The
// error is also the error of `backup-wal`.
//
// The command gives the new backup an identifier and a record, then copies the data
// directory directly (`--direct`): between the server's start-backup and stop-backup
// calls when the cluster runs, without any server call when it was shut down cleanly.
// A backup that fails is recorded with status `Error` and its error chain; a backup
// is recorded `Done` only after every file of it and its directory are on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "catalog/catalog.hpp"
#include "client/connection_options.hpp"
#include "client/error.hpp"
#include "common_errors.hpp"
#include "directory/directory.hpp"
#include "errors/error.hpp"
#include "files/archive_file/archive_error.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/page_verifier.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "incremental/incremental.hpp"
#include "progressbar.hpp"
#include "remote/backup/streaming_backup.hpp"
#include "remote/max_rate.hpp"
#include "remote/wal_method.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::subcommands::backup {

using WalMethod = remote::WalMethod;

enum class ErrorKind {
    StartBackup,
    StopBackup,
    CatalogError,
    BackupNotFound,
    NoPreviousBackup,
    NoProgenitorBackup,
    PreviousBackupIsErr,
    PreviousBackupIsInProgress,
    PreviousBackupCancelled,
    WrongDatabaseState,
    NoClientButDbIsActive,
    WriteToBackup,
    ClusterCatalogVersionMismatch,
    CdcInfo,
    CdcIncrementalInfo,
    CompressError,
    DirError,
    FsUtilsError,
    CommonError,
    IncrementalError,
    RemoteBackupError,
    VersionError,
    TablespacesFromPath,
    // The data directory belongs to another cluster than the server connected to.
    DatabaseDirOfAnotherCluster,
    DatabaseDirNotTheServers,
    // A question to the server other than the backup calls failed.
    ServerQuery,
    // The backups directory lies inside a data directory, or holds the one given.
    BackupsDirPlacement,
    // A stopped cluster's latest checkpoint moved on while it was copied.
    ClusterRanDuringCopy,
    // The parent chain of an incremental backup is another cluster's, or its cluster
    // cannot be told.
    ParentOfAnotherCluster,
    // The server's archiver archived nothing for the whole bound of the wait at the stop.
    ArchiveWaitGivenUp,
    // A direct backup of a standby that does not archive: a segment of the WAL its copy
    // needs is no longer (or not) in the standby's "pg_wal", or could not be copied.
    StandbyWalMissing,
    StandbyWalCopy,
    // The backup is `Done` and kept, but pages of the cluster failed their checksum
    // verification as they were copied (each named in a warning before).
    DamagedPagesCopied,
};
using Error = ::errors::Error<ErrorKind>;

// The only cause of `NoClientButDbIsActive`: "please_use_host_and_port".
enum class DescriptiveErrorKind { NoClientButDbIsActiveDescriptive };
using DescriptiveError = ::errors::Error<DescriptiveErrorKind>;

// Keyed variants show their catalog text; wrapping variants without a key show their
// bare name ("DirError"), the wrapped error following as the cause.
[[nodiscard]] Error start_backup(client::Error source);
[[nodiscard]] Error stop_backup(client::Error source);
// The directory is the cluster's, but not the one the server runs on: a standby's
// directory with the primary's connection (or the other way round), or a copy on
// another timeline.
[[nodiscard]] Error database_dir_recovery_mismatch(const std::filesystem::path& database_dir, bool dir_in_recovery);
[[nodiscard]] Error database_dir_other_timeline(const std::filesystem::path& database_dir, std::uint32_t dir_timeline,
                                                std::uint32_t server_timeline);
// The server names another directory as its own, or (when the role may not read
// that) the directory's control file predates the checkpoint the backup's start made.
[[nodiscard]] Error database_dir_not_the_servers(const std::filesystem::path& database_dir,
                                                 const std::filesystem::path& server_dir);
// The data directory holds a stopped cluster, but a server answers where the
// connection options point: its data directory (empty when the role may not read it),
// or the failure to connect to it.
[[nodiscard]] Error stopped_cluster_server_answers(const std::filesystem::path& database_dir,
                                                   const std::string& server_dir);
[[nodiscard]] Error stopped_cluster_server_unasked(const std::filesystem::path& database_dir, client::Error source);
[[nodiscard]] Error database_dir_stale(const std::filesystem::path& database_dir, const std::string& dir_redo,
                                       const std::string& start_lsn);
[[nodiscard]] Error database_dir_of_another_cluster(const std::filesystem::path& database_dir,
                                                   std::uint64_t dir_identifier, std::uint64_t server_identifier);
[[nodiscard]] Error server_query(client::Error source);
// "cluster_ran_during_copy": the data directory and its latest checkpoint (position
// and time) before and after the copy.
[[nodiscard]] Error cluster_ran_during_copy(const std::filesystem::path& database_dir, const std::string& before_lsn,
                                            const std::string& before_time, const std::string& after_lsn,
                                            const std::string& after_time);
// "standby_ran_during_copy": the data directory and its minimum recovery point (with
// its timeline) before and after the copy, its latest checkpoint unchanged.
[[nodiscard]] Error standby_ran_during_copy(const std::filesystem::path& database_dir, const std::string& before,
                                            const std::string& after);
// "standby_wal_missing": the standby's WAL directory, the segment not found there and
// the range of segments the copy needs.
[[nodiscard]] Error standby_wal_missing(const std::filesystem::path& wal_dir, const std::string& segment,
                                        const std::string& first, const std::string& last);
// "standby_wal_copy_error": a segment (or history file) of the standby could not be
// copied into the backup; the cause says why.
[[nodiscard]] Error standby_wal_copy(const std::filesystem::path& path, ::errors::CausePtr source);
// The identity check's refusal of the parent chain: "parent_of_another_cluster" naming
// the parent and both system identifiers; a chain whose cluster cannot be told is
// wrapped as it is.
[[nodiscard]] Error parent_of_another_cluster(incremental::cluster_of_backup::Error source);
// "archive_wait_given_up": the segment waited for and the bound, the cancelled stop
// call's failure as the cause.
[[nodiscard]] Error archive_wait_given_up(const std::string& segment, std::chrono::seconds bound,
                                          client::Error source);
// "damaged_pages_copied": the backup kept with `count` damaged pages in it.
[[nodiscard]] Error damaged_pages_copied(const catalog::Identifier& identifier, std::uint64_t count);
[[nodiscard]] Error catalog_error(catalog::Error source);
[[nodiscard]] Error backup_not_found(const catalog::Identifier& identifier);
[[nodiscard]] Error no_previous_backup();
[[nodiscard]] Error no_progenitor_backup(const std::string& relative_id);
[[nodiscard]] Error previous_backup_is_err(const catalog::Identifier& prev_id, const std::filesystem::path& catalog_dir);
[[nodiscard]] Error previous_backup_is_in_progress(const catalog::Identifier& prev_id,
                                                   const std::filesystem::path& catalog_dir);
// The parent is being changed in place by a command that was cut short.
[[nodiscard]] Error previous_backup_is_changing(const catalog::Identifier& prev_id,
                                                const std::filesystem::path& catalog_dir);
[[nodiscard]] Error previous_backup_cancelled(const catalog::Identifier& prev_id,
                                              const std::filesystem::path& catalog_dir);
[[nodiscard]] Error wrong_database_state(const std::string& state);
[[nodiscard]] Error no_client_but_db_is_active();
[[nodiscard]] Error write_to_backup(catalog::Identifier identifier, const std::string& file_name,
                                    catalog::Error source);
[[nodiscard]] Error cluster_catalog_version_mismatch(const catalog::Identifier& identifier);
[[nodiscard]] Error cdc_info(client::Error source);
[[nodiscard]] Error cdc_incremental_info(client::Error source);
[[nodiscard]] Error compress_error(files::archive_file::archive_functions::Error source);
[[nodiscard]] Error dir_error(directory::Error source);
[[nodiscard]] Error fs_utils_error(fs_utils::Error source);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error incremental_error(incremental::Error source);
[[nodiscard]] Error remote_backup_error(::errors::CausePtr source);
[[nodiscard]] Error version_error(catalog::backward_compatibility::versions::Error source);
[[nodiscard]] Error tablespaces_from_path(tablespaces::Error source);

using ParentInfo = remote::backup::ParentInfo;

// Logs "compress_size_cmp": both sizes in 1024-based units and how many times
// smaller the compressed one is (two decimals; NaN and inf are shown as such).
void display_effectiveness(std::uint64_t uncompressed_size, std::uint64_t compressed_size);
// Logs "uncompressed_backup_size": the size in 1024-based units, as the list shows
// it, with the exact byte count beside it.
void display_backup_size(std::uint64_t size);

struct BackupOpt {
    std::optional<std::filesystem::path> database_dir;  // -D (PGDATA); required by --direct
    std::filesystem::path catalog_dir;                  // -B (BACKUPS_DIR)
    bool incremental = false;                           // -i
    std::optional<std::string> from;                    // -F, parent identifier; requires -i
    bool compress = false;                              // -c
    std::optional<std::uint8_t> compress_level;         // --compress-level
    std::optional<std::uint64_t> jobs;                  // -j, --threads; 0 or none: automatic
    bool fast_checkpoint = false;                       // -f
    bool direct = false;                                // --direct; full backups only
    std::optional<std::string> slot_name;               // -S
    std::optional<remote::MaxRate> max_rate;            // -r
    WalMethod wal_method = WalMethod::Stream;           // -X
    bool skip_broken = false;                           // --skip-broken
    std::optional<std::string> comment;                 // -C
    client::ConnectionOptions connection_options;
    app::opt::Param param;

    // Refuses a backups directory that is, or lies inside, a cluster's data
    // directory (the one of -D, or any directory above it holding "global/pg_control",
    // which finds the server's own when it is on this host), and a -D inside the
    // backups directory. Looks only, before the frame makes the directory or its
    // catalog: a refused command writes nothing.
    [[nodiscard]] std::expected<void, Error> check_backups_dir_place() const;

    // The command: checks `--from`, makes the record and runs the direct branch;
    // records a failure in the catalog (see the file comment).
    [[nodiscard]] std::expected<void, Error> backup(app::CommonOptions common);

    // The direct backup of `database_dir` into a new directory of the catalog. On
    // success the record is `Done` and saved; on failure it may be in the catalog as
    // `InProgress` for the caller to finish.
    // Pages whose checksums fail are copied as they are and reported to `damage`.
    [[nodiscard]] std::expected<void, Error> backup_inner(catalog::Catalog& catalog, catalog::Backup& record,
                                                          const progressbar::MaybeProgressBar& progress,
                                                          bool compressed, fs_utils::PageReport& damage) const;

    // What the streaming branch takes of these options.
    [[nodiscard]] remote::backup::StreamingOptions streaming_options() const;

    // The parent of an incremental backup (`--from`, else the newest backup, only
    // finished ones with `--skip-broken`), refused unless `Done`; sets the record's
    // parent. Nothing for a full backup.
    [[nodiscard]] std::expected<std::optional<ParentInfo>, Error> incremental_info(const catalog::Catalog& catalog,
                                                                                   catalog::Backup& record) const;
};

}  // namespace dorvane::subcommands::backup
