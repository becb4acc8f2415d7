// The `backup` command: the flow of one request and the bookkeeping of a failure.
#include "subcommands/backup/backup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "fs_utils/paths.hpp"
#include "fs_utils/pool.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "subcommands/backup/partial_backup.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup {

namespace {

using ::errors::Message;
using ::errors::path_text;
using ::errors::share;

// The same text as the target in archive_wait.cpp, so the lines logged by the archiver watch and
// by this flow come out under one target.
constexpr const char* k_log_target = "dorvane::subcommands::backup";

// Builds an error whose text is found by a message key and filled in with named arguments. The key
// and the argument names are plain strings that the compiler cannot check, so a change here has to
// be matched in the message texts. A null `source` means that the error has no cause beneath it.
Error keyed(ErrorKind kind, std::string key, tolmen::Args args = {}, ::errors::CausePtr source = nullptr) {
    return Error(kind, Message::keyed(std::move(key), std::move(args)), std::move(source));
}

// For an error of a lower layer that gets no message of its own here: the text is a fixed one and
// the detail stays in `source`, so a reader has to follow the chain of causes to learn what
// happened.
Error wrapping(ErrorKind kind, const char* name, ::errors::CausePtr source) {
    return Error(kind, Message::text(name), std::move(source));
}

// Shared by the refusals of a previous backup, so that their messages can all rely on the same two
// argument names.
tolmen::Args previous_args(const catalog::Identifier& prev_id, const std::filesystem::path& catalog_dir) {
    return {{"prev_id", prev_id.text()}, {"catalog_dir", path_text(catalog_dir)}};
}

// A cluster's data directory holds its control file.
bool is_data_directory(const std::filesystem::path& dir) {
    struct ::stat status {};
    // stat follows symbolic links, so a linked control file counts as well. Whatever makes stat
    // fail, a missing file or a directory that cannot be searched, is taken as "not a data
    // directory", and so is a `pg_control` that is not a regular file.
    return ::stat((dir / "global" / "pg_control").c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The wall clock and not a steady one, because these times are written to the catalog and name the
// backup. The cast fixes the unit at nanoseconds, whatever tick the library's system clock has.
catalog::DateTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}


}  // namespace

Error start_backup(client::Error source) {
    return keyed(ErrorKind::StartBackup, "start_backup", {}, share(std::move(source)));
}
Error stop_backup(client::Error source) {
    return keyed(ErrorKind::StopBackup, "stop_backup", {}, share(std::move(source)));
}
Error database_dir_of_another_cluster(const std::filesystem::path& database_dir, std::uint64_t dir_identifier,
                                     std::uint64_t server_identifier) {
    return keyed(ErrorKind::DatabaseDirOfAnotherCluster, "database_dir_of_another_cluster",
                 {{"path", path_text(database_dir)},
                  {"dir_identifier", std::to_string(dir_identifier)},
                  {"server_identifier", std::to_string(server_identifier)}});
}
// The flag describes the directory, not the server: true picks the message about a standby's
// directory, false the one about a primary's. Several of the factories below share this kind, so
// code that looks at the kind alone cannot tell which check refused the directory; only the
// message does.
Error database_dir_recovery_mismatch(const std::filesystem::path& database_dir, bool dir_in_recovery) {
    return keyed(ErrorKind::DatabaseDirNotTheServers,
                 dir_in_recovery ? "database_dir_of_a_standby" : "database_dir_of_a_primary",
                 {{"path", path_text(database_dir)}});
}
Error database_dir_other_timeline(const std::filesystem::path& database_dir, std::uint32_t dir_timeline,
                                  std::uint32_t server_timeline) {
    return keyed(ErrorKind::DatabaseDirNotTheServers, "database_dir_other_timeline",
                 {{"path", path_text(database_dir)},
                  {"dir_timeline", std::to_string(dir_timeline)},
                  {"server_timeline", std::to_string(server_timeline)}});
}
Error database_dir_not_the_servers(const std::filesystem::path& database_dir, const std::filesystem::path& server_dir) {
    return keyed(ErrorKind::DatabaseDirNotTheServers, "database_dir_not_the_servers",
                 {{"path", path_text(database_dir)}, {"server_path", path_text(server_dir)}});
}
// An empty `server_dir` stands for a server that answered without its directory being known. The
// message then names only the local path, since there is no second path to set against it.
Error stopped_cluster_server_answers(const std::filesystem::path& database_dir, const std::string& server_dir) {
    if (server_dir.empty()) {
        return keyed(ErrorKind::DatabaseDirNotTheServers, "stopped_cluster_server_dir_unknown",
                     {{"path", path_text(database_dir)}});
    }
    return keyed(ErrorKind::DatabaseDirNotTheServers, "stopped_cluster_server_answers",
                 {{"path", path_text(database_dir)}, {"server_path", path_text(std::filesystem::path(server_dir))}});
}
// Gives the same message as the empty case of `stopped_cluster_server_answers`, but keeps the
// client's error as the cause, which tells a failed question from an answer without a directory.
Error stopped_cluster_server_unasked(const std::filesystem::path& database_dir, client::Error source) {
    return keyed(ErrorKind::DatabaseDirNotTheServers, "stopped_cluster_server_dir_unknown",
                 {{"path", path_text(database_dir)}}, share(std::move(source)));
}
Error database_dir_stale(const std::filesystem::path& database_dir, const std::string& dir_redo,
                         const std::string& start_lsn) {
    return keyed(ErrorKind::DatabaseDirNotTheServers, "database_dir_stale",
                 {{"path", path_text(database_dir)}, {"dir_redo", dir_redo}, {"start_lsn", start_lsn}});
}
Error server_query(client::Error source) {
    return keyed(ErrorKind::ServerQuery, "server_query_error", {}, share(std::move(source)));
}
Error cluster_ran_during_copy(const std::filesystem::path& database_dir, const std::string& before_lsn,
                              const std::string& before_time, const std::string& after_lsn,
                              const std::string& after_time) {
    return keyed(ErrorKind::ClusterRanDuringCopy, "cluster_ran_during_copy",
                 {{"path", path_text(database_dir)},
                  {"before_lsn", before_lsn},
                  {"before_time", before_time},
                  {"after_lsn", after_lsn},
                  {"after_time", after_time}});
}
// Has the kind of `cluster_ran_during_copy`, so callers treat both alike. A standby is described
// by one text before and one after the copy, where the other takes a position and a time for each.
Error standby_ran_during_copy(const std::filesystem::path& database_dir, const std::string& before,
                              const std::string& after) {
    return keyed(ErrorKind::ClusterRanDuringCopy, "standby_ran_during_copy",
                 {{"path", path_text(database_dir)}, {"before", before}, {"after", after}});
}
Error standby_wal_missing(const std::filesystem::path& wal_dir, const std::string& segment, const std::string& first,
                          const std::string& last) {
    return keyed(ErrorKind::StandbyWalMissing, "standby_wal_missing",
                 {{"path", path_text(wal_dir)}, {"segment", segment}, {"first", first}, {"last", last}});
}
Error standby_wal_copy(const std::filesystem::path& path, ::errors::CausePtr source) {
    return keyed(ErrorKind::StandbyWalCopy, "standby_wal_copy_error", {{"path", path_text(path)}}, std::move(source));
}
// Both outcomes carry the kind `ParentOfAnotherCluster`, so the kind alone does not prove that the
// clusters differ. When they do, the finding is restated under this command's own key and stands
// without a cause; any other failure of the comparison is wrapped with its source kept.
Error parent_of_another_cluster(incremental::cluster_of_backup::Error source) {
    if (source.kind() == incremental::cluster_of_backup::ErrorKind::OtherCluster) {
        return Error(ErrorKind::ParentOfAnotherCluster,
                     incremental::cluster_of_backup::restated(source, "parent_of_another_cluster"));
    }
    return wrapping(ErrorKind::ParentOfAnotherCluster, "ParentOfAnotherCluster", share(std::move(source)));
}
// The bound goes into the message as a count of seconds: the default of ten minutes is passed as
// 600. The cast is needed because a duration's count is signed while the number is formatted from
// an unsigned value.
Error archive_wait_given_up(const std::string& segment, std::chrono::seconds bound, client::Error source) {
    return keyed(ErrorKind::ArchiveWaitGivenUp, "archive_wait_given_up",
                 {{"segment", segment}, {"bound", tolmen::num(static_cast<std::uint64_t>(bound.count()))}},
                 share(std::move(source)));
}
// Returned by `backup` for a copy that succeeded and is kept, so this error does not mean that the
// backup is missing or unusable as a whole.
Error damaged_pages_copied(const catalog::Identifier& identifier, std::uint64_t count) {
    return keyed(ErrorKind::DamagedPagesCopied, "damaged_pages_copied",
                 {{"identifier", identifier.text()}, {"count", tolmen::num(count)}});
}
Error catalog_error(catalog::Error source) {
    return keyed(ErrorKind::CatalogError, "catalog_error", {}, share(std::move(source)));
}
Error backup_not_found(const catalog::Identifier& identifier) {
    return keyed(ErrorKind::BackupNotFound, "backup_not_found", {{"identifier", identifier.text()}});
}
Error no_previous_backup() { return keyed(ErrorKind::NoPreviousBackup, "no_previous_backup"); }
Error no_progenitor_backup(const std::string& relative_id) {
    return keyed(ErrorKind::NoProgenitorBackup, "no_progenitor_backup", {{"relative_id", relative_id}});
}
// `backup` looks for this very kind and then returns without recording the failure. Giving the
// refusal another kind would take it past that test.
Error previous_backup_is_err(const catalog::Identifier& prev_id, const std::filesystem::path& catalog_dir) {
    return keyed(ErrorKind::PreviousBackupIsErr, "prev_backup_is_err", previous_args(prev_id, catalog_dir));
}
Error previous_backup_is_in_progress(const catalog::Identifier& prev_id, const std::filesystem::path& catalog_dir) {
    return keyed(ErrorKind::PreviousBackupIsInProgress, "prev_backup_is_in_progress",
                 previous_args(prev_id, catalog_dir));
}
// Shares its kind with `previous_backup_is_in_progress`; only the message key differs, so callers
// handle a changing parent as one still in progress.
Error previous_backup_is_changing(const catalog::Identifier& prev_id, const std::filesystem::path& catalog_dir) {
    return keyed(ErrorKind::PreviousBackupIsInProgress, "prev_backup_is_changing", previous_args(prev_id, catalog_dir));
}
Error previous_backup_cancelled(const catalog::Identifier& prev_id, const std::filesystem::path& catalog_dir) {
    return keyed(ErrorKind::PreviousBackupCancelled, "prev_backup_cancelled", previous_args(prev_id, catalog_dir));
}
Error wrong_database_state(const std::string& state) {
    return keyed(ErrorKind::WrongDatabaseState, "wrong_database_state", {{"state", state}});
}
// The advice to give a host and port is a separate error placed beneath as the cause. It therefore
// shows only where the chain of causes is printed, not in the top message.
Error no_client_but_db_is_active() {
    return keyed(ErrorKind::NoClientButDbIsActive, "no_client_but_db_is_active", {},
                 share(DescriptiveError(DescriptiveErrorKind::NoClientButDbIsActiveDescriptive,
                                        Message::keyed("please_use_host_and_port"))));
}
Error write_to_backup(catalog::Identifier identifier, const std::string& file_name, catalog::Error source) {
    return keyed(ErrorKind::WriteToBackup, "write_to_backup",
                 {{"file_name", file_name}, {"identifier", identifier.text()}}, share(std::move(source)));
}
Error cluster_catalog_version_mismatch(const catalog::Identifier& identifier) {
    return keyed(ErrorKind::ClusterCatalogVersionMismatch, "cluster_catalog_version_mismatch",
                 {{"identifier", identifier.text()}});
}
Error cdc_info(client::Error source) { return keyed(ErrorKind::CdcInfo, "cdc_info", {}, share(std::move(source))); }
Error cdc_incremental_info(client::Error source) {
    return keyed(ErrorKind::CdcIncrementalInfo, "cdc_incremental_info", {}, share(std::move(source)));
}
Error compress_error(files::archive_file::archive_functions::Error source) {
    return wrapping(ErrorKind::CompressError, "CompressError", share(std::move(source)));
}
Error dir_error(directory::Error source) {
    return wrapping(ErrorKind::DirError, "DirError", share(std::move(source)));
}
Error fs_utils_error(fs_utils::Error source) {
    return wrapping(ErrorKind::FsUtilsError, "FsUtilsError", share(std::move(source)));
}
Error common_error(common_errors::Error source) {
    return wrapping(ErrorKind::CommonError, "CommonError", share(std::move(source)));
}
Error incremental_error(incremental::Error source) {
    return wrapping(ErrorKind::IncrementalError, "IncrementalError", share(std::move(source)));
}
// Takes a cause that is already shared, not a concrete error type, so the caller does the `share`,
// as `backup` does with the error of the streamed run.
Error remote_backup_error(::errors::CausePtr source) {
    return keyed(ErrorKind::RemoteBackupError, "remote_backup_error", {}, std::move(source));
}
Error version_error(catalog::backward_compatibility::versions::Error source) {
    return wrapping(ErrorKind::VersionError, "VersionError", share(std::move(source)));
}
Error tablespaces_from_path(tablespaces::Error source) {
    return wrapping(ErrorKind::TablespacesFromPath, "Failed to get tablespaces info from paths",
                    share(std::move(source)));
}

// Logs how many times smaller the compressed copy is: 3000 bytes packed into 2000 gives 1.50, and
// a value below 1 means that compression made the data larger.
void display_effectiveness(std::uint64_t uncompressed_size, std::uint64_t compressed_size) {
    // The division is done in floating point, so a compressed size of zero does not stop the
    // program: 0/0 gives NaN and any other size over 0 gives infinity. Both are turned into words
    // below.
    const float ratio = static_cast<float>(uncompressed_size) / static_cast<float>(compressed_size);
    if (!logging::enabled(logging::Level::Info)) {
        return;
    }
    std::string how_effective;
    // Tested before formatting because fmt would write a lower-case "nan" here.
    if (std::isnan(ratio)) {
        how_effective = "NaN";
    } else if (std::isinf(ratio)) {
        how_effective = ratio > 0 ? "inf" : "-inf";
    } else {
        how_effective = fmt::format("{:.2f}", ratio);
    }
    logging::info(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("compress_size_cmp",
                                         {{"uncompressed_size", catalog::backup::Size{uncompressed_size}.to_string()},
                                          {"compressed_size", catalog::backup::Size{compressed_size}.to_string()},
                                          {"how_effective", how_effective}}));
}

void display_backup_size(std::uint64_t size) {
    // Asked first, so that no message is looked up or formatted when the line would not be logged.
    if (!logging::enabled(logging::Level::Info)) {
        return;
    }
    // The readable size and the exact byte count are joined by a message of their own, and the
    // result is then put into the outer message as its `size`. Both keys have to be present for
    // the line to read properly.
    const std::string text = tolmen::Tolmen::tolmen(
        "size_with_bytes", {{"size", catalog::backup::Size{size}.to_string()}, {"bytes", std::to_string(size)}});
    logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("uncompressed_backup_size", {{"size", text}}));
}

// Gathers what a streamed run needs into a value of its own, copied from this object, which stays
// unchanged. The parent of an incremental backup is not among the options: `backup` looks it up
// and hands it over separately.
remote::backup::StreamingOptions BackupOpt::streaming_options() const {
    remote::backup::StreamingOptions options;
    options.connection_options = connection_options;
    options.slot_name = slot_name;
    options.wal_method = wal_method;
    options.catalog_dir = catalog_dir;
    options.compress = compress;
    options.max_rate = max_rate;
    options.fast_checkpoint = fast_checkpoint;
    options.progress = param.progress;
    // The requested number of jobs is turned into a worker count here, so the streaming side
    // receives a settled number.
    options.workers = fs_utils::worker_count(jobs);
    return options;
}

// Refuses a backups directory that lies inside a data directory, or that has the named data
// directory inside it. The named directory is compared first, in both directions; then the parents
// of the backups directory are searched for a data directory nobody named.
std::expected<void, Error> BackupOpt::check_backups_dir_place() const {
    // Places are compared by their resolved paths, while the messages about the named directories
    // show them as they were given, so that the user recognises them.
    const std::filesystem::path backups = fs_utils::resolved_path(catalog_dir);
    const auto inside = [&](const std::filesystem::path& data_dir) {
        return std::unexpected(keyed(ErrorKind::BackupsDirPlacement, "backups_dir_inside_data_dir",
                                     {{"catalog_dir", path_text(catalog_dir)}, {"data_dir", path_text(data_dir)}}));
    };
    // Without a named data directory there is nothing to compare, and only the search through the
    // parents below applies.
    if (database_dir) {
        const std::filesystem::path data = fs_utils::resolved_path(*database_dir);
        if (fs_utils::is_within(backups, data)) {
            return inside(*database_dir);
        }
        if (fs_utils::is_within(data, backups)) {
            return std::unexpected(
                keyed(ErrorKind::BackupsDirPlacement, "data_dir_inside_backups_dir",
                      {{"catalog_dir", path_text(catalog_dir)}, {"data_dir", path_text(*database_dir)}}));
        }
    }
    // Starts at the backups directory itself and goes up one level at a time: for
    // /srv/data/backups it tries that, then /srv/data, /srv and /. This finds a cluster that the
    // options do not mention, and the message then names the directory where it was found.
    for (std::filesystem::path dir = backups;; dir = dir.parent_path()) {
        if (is_data_directory(dir)) {
            return inside(dir);
        }
        // The root is its own parent, which ends the walk. The test comes after the check of
        // `dir`, so the root is looked at too before the place is accepted.
        if (dir == dir.parent_path()) {
            return {};
        }
    }
}

// Runs one request in three stages: checks that can refuse it with nothing recorded, the copy
// itself, direct or streamed, and then the bookkeeping. What a failure leaves behind depends on
// whether the record had reached the catalog: if not, the error is simply returned; if so, the
// record is marked as failed and the partial directory removed.
std::expected<void, Error> BackupOpt::backup(app::CommonOptions common) {
    // Only the catalog is moved out of `common`; its progress bar is still used by both kinds of
    // copy below.
    catalog::Catalog catalog = std::move(common.catalog);

    // A named parent must be in the catalog before anything is recorded.
    if (incremental && from) {
        // `from` matters only for an incremental backup and is ignored for a full one. An
        // incremental request without it passes this check, and its parent is settled later.
        const catalog::Identifier parent(*from);
        if (catalog.backup(parent) == nullptr) {
            return std::unexpected(backup_not_found(parent));
        }
    }
    if (compress_level) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("compress_level_deprecated"));
    }
    // Increments are plain files; an archive holds whole files only.
    if (direct && incremental && compress) {
        // Only the direct copy is refused; a streamed incremental backup with compression goes on.
        // The return comes before an identifier is taken or the run is noted, so there is nothing
        // to undo.
        return std::unexpected(Error(
            ErrorKind::CommonError,
            Message::text("A direct incremental backup cannot be compressed: use `--compress` for full backups only")));
    }

    // Read once and used for both the identifier and the record, so that the two agree on when the
    // backup began.
    const catalog::DateTime start_time = now_utc();
    const catalog::Identifier identifier = catalog.free_identifier(start_time);
    const catalog::backup::CopyKind copy = direct ? catalog::backup::CopyKind::Direct : catalog::backup::CopyKind::Stream;
    // At this point the record is a local object only. Whether it has entered the catalog is asked
    // further down by looking up the identifier, and that answer decides how a failure is handled.
    catalog::Backup record = catalog::Backup::start(
        identifier, start_time, incremental ? catalog::backup::Kind::incremental(copy) : catalog::backup::Kind::full(copy),
        compress, !direct);
    record.set_comment(comment);
    const std::filesystem::path backup_dir = catalog.backup_path(identifier);

    // Before its record is saved: a run stopped from then on leaves a record the
    // supervising process finds in the catalog, and acts on as it finds it.
    leftovers::note_backup(catalog.catalog_file_path().parent_path(), identifier.text());

    // Starts out as success, since a default `std::expected<void, Error>` holds a value. The
    // streamed branch relies on this: it assigns only when the copy failed.
    std::expected<void, Error> done;
    // Pages that fail their checksums are copied as they are, as the server's own
    // backup tool keeps what it wrote: the backup is `Done` and kept, every such page
    // named, and the run ends with their count and status 1.
    const auto damage = std::make_shared<fs_utils::PageReport>();
    // The direct copy borrows the page report for the length of the call, while the streamed one
    // takes a share in its ownership; hence the shared pointer.
    if (direct) {
        done = backup_inner(catalog, record, common.progress_bar, compress, *damage);
    } else {
        // An unusable parent leaves the catalog as it is.
        auto parent = TRY(incremental_info(catalog, record));
        // Reached only with a usable parent, or with what `incremental_info` gives for a full
        // backup: on an error TRY has already returned from `backup`, past all the bookkeeping
        // below.
        auto streamed = remote::backup::remote_backup_inner(streaming_options(), catalog, record, common.progress_bar,
                                                            std::move(parent), damage);
        // Whatever went wrong in the stream, the failure gets the kind `RemoteBackupError`, with
        // the original error as its cause.
        if (!streamed) {
            done = std::unexpected(remote_backup_error(share(std::move(streamed).error())));
        }
    }
    if (done) {
        leftovers::hold_point("backup_saved");
        // Returning from inside the success branch matters: the bookkeeping below would mark the
        // record as failed and remove the directory, but a copy with damaged pages is to be kept.
        if (const std::uint64_t damaged = damage->finish(); damaged > 0) {
            return std::unexpected(damaged_pages_copied(identifier, damaged));
        }
        return {};
    }
    // Takes the error out of `done`, which is not read again.
    Error failure = std::move(done).error();
    // A parent with an error status is refused before anything is recorded.
    if (failure.kind() == ErrorKind::PreviousBackupIsErr) {
        return std::unexpected(std::move(failure));
    }
    // An attempt that failed before its record entered the catalog (the server could
    // not be reached or refused it, the data directory or the versions did not do)
    // made nothing and began no backup: it leaves no record either, so that a typo or
    // a night with the server down does not stop the next incremental backup.
    if (catalog.backup(identifier) == nullptr) {
        return std::unexpected(std::move(failure));
    }
    // The failure is saved once the partial directory carries its removal mark and
    // before its files go; on a full file system, where that save fails, it is tried
    // again once their space is free.
    record.finish(catalog::backup::Status::error(::errors::chain_text(failure)), now_utc());
    // Has three states: empty while no save has been tried, an error after a failed save, a value
    // after a good one. The code after the removal tells them apart.
    std::optional<std::expected<void, catalog::Error>> saved;
    const directory::remove_directory::RecordStep record_failure = [&] {
        // Each call overwrites the earlier outcome, so a second try that succeeds clears the first
        // failure and only the last result counts.
        saved = catalog.update_and_save_backup(record);
        // Tells the removal whether the failure is on record, so that it knows if the save has to
        // be tried again after the files are gone.
        return saved->has_value();
    };
    // Only the directory this run made is removed.
    (void)partial_backup::remove_partial_backup(identifier, backup_dir, record_failure);
    // The removal may come back without having run the step at all. The save is then made here, so
    // the failure is still recorded, and `saved` is sure to hold an outcome before it is
    // dereferenced below.
    if (!saved) {
        record_failure();
    }
    if (!*saved) {
        // Both are reported, the backup's own failure first: the catalog's error alone
        // (a full disk, typically) would hide why the backup failed.
        Error not_recorded = keyed(ErrorKind::CatalogError, "failure_not_recorded", {},
                                   share(catalog_error(std::move(*saved).error())));
        // Kind and message stay those of the backup's own failure, so callers that look at the
        // kind see no difference; the catalog's error is joined to the causes. `failure` is not
        // moved because the same expression reads it three times.
        return std::unexpected(
            Error(failure.kind(), failure.message(), ::errors::joined_causes(failure, share(std::move(not_recorded)))));
    }
    // The failure is on record by now, and the caller gets the original error unchanged.
    return std::unexpected(std::move(failure));
}

}  // namespace dorvane::subcommands::backup
