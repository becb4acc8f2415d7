// The direct backup: the data directory copied file by file into a new backup
// directory, framed by the server's start-backup and stop-backup calls when the
// cluster runs.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <span>

#include <fmt/chrono.h>

#include "client/client.hpp"
#include "client/libpq_library.hpp"
#include "directory/database_directory.hpp"
#include "directory/empty_directory.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "fs_utils/copy_engine.hpp"
#include "fs_utils/pool.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/target_tree.hpp"
#include "fs_utils/tree.hpp"
#include "fs_utils/unreachable.hpp"
#include "leftovers.hpp"
#include "files/config/auto_conf_include.hpp"
#include "logging/logging.hpp"
#include "nxdx/pure/control_file.hpp"
#include "subcommands/backup/archive_wait.hpp"
#include "subcommands/backup/backup.hpp"
#include "subcommands/backup/backup_sync.hpp"
#include "subcommands/backup/partial_backup.hpp"
#include "subcommands/backup/standby_wal.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup {

namespace {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using directory::database_directory::DatabaseDir;
using directory::empty_directory::EmptyDir;
using nxdx::pure::control_file::ControlFile;
using nxdx::pure::control_file::DbState;
using ::errors::share;

constexpr const char* k_log_target = "dorvane::subcommands::backup";

void log_info(const char* key, tolmen::Args args = {}) {
    if (logging::enabled(logging::Level::Info)) {
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen(key, std::move(args)));
    }
}

std::expected<ControlFile, Error> open_control_file(const DatabaseDir& dir) {
    auto control = ControlFile::open_read_only(dir.as_path());
    if (!control) {
        return std::unexpected(common_error(common_errors::control_file_error(share(std::move(control).error()))));
    }
    return std::move(*control);
}

// What the cluster state allows: a copy framed by the server's backup calls (the
// server runs), a copy without server calls (shut down cleanly, "pg_wal" included), or
// no copy at all: a cluster starting, stopping or recovering from a crash changes its
// files in ways no backup call covers, so its copy could be torn.
enum class CopyMode { WithServer, Stopped, Refused };

CopyMode copy_mode(DbState state) {
    switch (state) {
        case DbState::InArchiveRecovery:
        case DbState::InProduction:
            return CopyMode::WithServer;
        case DbState::Shutdowned:
        case DbState::ShutdownedInRecovery:
            return CopyMode::Stopped;
        default:
            return CopyMode::Refused;
    }
}

// What tells whether a stopped cluster stayed stopped while it was copied. Its state
// alone does not: a server started, written to and stopped again leaves "shut down"
// as it found it, but the checkpoint its clean stop ends with is a later one. Nor does
// the checkpoint of a standby, which ends its run without a restartpoint when none is
// due: only its minimum recovery point tells that it replayed WAL meanwhile.
struct StoppedClusterMark {
    DbState state;
    std::uint64_t checkpoint_location = 0;
    std::int64_t checkpoint_time = 0;
    std::uint64_t min_recovery_point = 0;
    std::uint32_t min_recovery_timeline = 0;

    static StoppedClusterMark of(const ControlFile& control) {
        return {control.db_state(), control.checkpoint_location(), control.checkpoint_time(),
                control.min_recovery_point(), control.min_recovery_point_timeline()};
    }
    bool operator==(const StoppedClusterMark&) const = default;
};

std::string position_on_timeline(std::uint64_t position, std::uint32_t timeline) {
    return nxdx::pure::page::Lsn::from_u64(position).to_string() + " (timeline " + std::to_string(timeline) + ")";
}

std::string checkpoint_time_text(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (::gmtime_r(&time, &utc) == nullptr) {
        return std::to_string(seconds);
    }
    return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", utc);
}

// The control file read afresh after the copy (the file may have been replaced, not
// only rewritten) against the mark taken before it: a copy of a cluster that ran
// meanwhile may mix files from before and after, and is refused.
std::expected<void, Error> check_stayed_stopped(const DatabaseDir& dir, const StoppedClusterMark& before) {
    const StoppedClusterMark after = StoppedClusterMark::of(TRY(open_control_file(dir)));
    if (after == before) {
        return {};
    }
    if (after.state != before.state) {
        // The cluster started (or began to) while it was copied.
        return std::unexpected(wrong_database_state(nxdx::pure::control_file::to_string(after.state)));
    }
    if (after.checkpoint_location == before.checkpoint_location && after.checkpoint_time == before.checkpoint_time) {
        return std::unexpected(standby_ran_during_copy(
            dir.as_path(), position_on_timeline(before.min_recovery_point, before.min_recovery_timeline),
            position_on_timeline(after.min_recovery_point, after.min_recovery_timeline)));
    }
    return std::unexpected(cluster_ran_during_copy(
        dir.as_path(), nxdx::pure::page::Lsn::from_u64(before.checkpoint_location).to_string(),
        checkpoint_time_text(before.checkpoint_time),
        nxdx::pure::page::Lsn::from_u64(after.checkpoint_location).to_string(),
        checkpoint_time_text(after.checkpoint_time)));
}

// The bytes the copy will take: the files the skip rules leave in, and the lengths of
// the other entries that are not directories.
std::expected<std::uint64_t, Error> counted_size(const DatabaseDir& dir, bool include_wal,
                                                const std::vector<std::string>& tablespaces) {
    std::atomic<std::uint64_t> total{0};
    auto walked = dir.try_parallel_walk_with([&](const walk::Item& item) -> std::expected<void, Error> {
        if (!item) {
            // What the copy passes over (a directory a running server removed meanwhile,
            // a link leading nowhere) counts nothing; the copy names it.
            if (fs_utils::passed_over(item.error(), dir.as_path(), include_wal, false)) {
                return {};
            }
            return std::unexpected(fs_utils_error(fs_utils::walk_failure(item.error(), dir.as_path())));
        }
        if (item->is_dir() || fs_utils::is_temporary(item->relative) ||
            fs_utils::is_unlisted_tablespace(item->relative, tablespaces)) {
            return {};
        }
        if (item->is_file() &&
            (fs_utils::should_skip_file(item->path) || fs_utils::should_skip_directory(item->relative, include_wal))) {
            return {};
        }
        struct ::stat st {};
        if (::stat(item->path.c_str(), &st) == 0) {
            total.fetch_add(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
        }
        return {};
    });
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    return total.load();
}

// The tablespaces made after the list the copy went by: none is in the copy, however
// far its walk had come when the tablespace appeared; WAL replay makes each.
void warn_of_unlisted_tablespaces(const DatabaseDir& dir, const std::vector<std::string>& listed) {
    if (!logging::enabled(logging::Level::Warn)) {
        return;
    }
    const fs::path tablespaces("pg_tblspc");
    std::error_code ec;
    for (fs::directory_iterator it(dir.as_path() / tablespaces, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path relative = tablespaces / it->path().filename();
        if (fs_utils::is_unlisted_tablespace(relative, listed)) {
            logging::warn(k_log_target, "{}",
                          tolmen::Tolmen::tolmen("unlisted_tablespace_skipped",
                                                 {{"path", errors::path_text(relative)}}));
        }
    }
}

// The page-signature index of the chain's full backup, when that one is compressed.
std::expected<std::optional<archive_functions::ArchiveInfo>, Error> chain_archive_info(
    const incremental::IncrementalBackupsInfo& chain) {
    if (chain.chain().empty()) {
        return std::nullopt;
    }
    const fs::path& full = chain.chain().front();
    if (!sys::stat(full / archive_functions::k_archive_info_name)) {
        return std::nullopt;
    }
    if (logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("archive_incremental_warning"));
    }
    auto info = archive_functions::ArchiveInfo::load(full);
    if (!info) {
        return std::unexpected(compress_error(std::move(info).error()));
    }
    return std::move(*info);
}

// The server's page maps since the parent started, when its change-data capture
// covers that span; otherwise none, and pages are compared with the chain.
std::expected<std::optional<client::PageMaps>, Error> server_page_maps(client::DefaultClient& client,
                                                                      nxdx::pure::page::Lsn since) {
    auto available = client.cdc_is_available(since);
    if (!available) {
        return std::unexpected(cdc_info(std::move(available).error()));
    }
    if (!*available) {
        return std::nullopt;
    }
    auto maps = client.cdc_pagemaps(since);
    if (!maps) {
        return std::unexpected(cdc_incremental_info(std::move(maps).error()));
    }
    return std::move(*maps);
}

// What the server the backup calls go to does with the WAL the copy needs.
struct ServerWal {
    // Its `archive_mode` setting.
    std::string archive_mode = "off";
    // A standby: its stop call waits for archiving only with archive_mode = always.
    bool standby = false;

    // Whether the stop call returns only once that WAL is archived.
    [[nodiscard]] bool stop_waits_for_archive() const {
        return standby ? archive_mode == "always" : archive_mode != "off";
    }
};

// Before anything is copied: the data directory must be the one of the server the
// backup calls go to, or the copy would mix one cluster's files with another's log
// positions; and without WAL archiving the copy of a primary is only half of a backup
// (that of a standby takes the WAL from the standby's "pg_wal").
std::expected<ServerWal, Error> check_server(client::DefaultClient& client, const DatabaseDir& data_dir,
                                             const ControlFile& control) {
    const std::uint64_t server = TRY_MAP(client.system_identifier(), server_query);
    if (server != control.system_identifier()) {
        return std::unexpected(database_dir_of_another_cluster(data_dir.as_path(), control.system_identifier(), server));
    }
    // The same cluster is not enough: a standby's directory lags behind its primary's
    // start position, and a copy on another timeline holds another history.
    const auto recovery = TRY_MAP(client.recovery_state(), server_query);
    const bool dir_in_recovery = control.db_state() == DbState::InArchiveRecovery;
    if (dir_in_recovery != recovery.in_recovery) {
        return std::unexpected(database_dir_recovery_mismatch(data_dir.as_path(), dir_in_recovery));
    }
    if (control.checkpoint_timeline() != recovery.checkpoint_timeline) {
        return std::unexpected(
            database_dir_other_timeline(data_dir.as_path(), control.checkpoint_timeline(), recovery.checkpoint_timeline));
    }
    ServerWal wal{TRY_MAP(client.archive_mode(), server_query), recovery.in_recovery};
    if (wal.archive_mode == "off" && !wal.standby && logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("archive_mode_off_warning"));
    }
    return wal;
}

// The WAL segment size the control file names; the server's default when it names none
// a server could have.
nxdx::pure::wal::WalSegSize segment_size(const ControlFile& control) {
    return nxdx::pure::wal::WalSegSize::new_(control.wal_segment_size())
        .value_or(nxdx::pure::wal::WalSegSize::default_());
}

// Whether `dir` is the server's own data directory, by the path the server reports
// (the same directory under another name counts): true when it is, an error when it
// is another, and false when the role may not read the server's setting.
std::expected<bool, Error> is_servers_own_directory(client::DefaultClient& client, const DatabaseDir& dir) {
    const std::string reported = TRY_MAP(client.data_directory(), server_query);
    if (reported.empty()) {
        return false;
    }
    const fs::path server_dir(reported);
    std::error_code ec;
    if (fs::equivalent(dir.as_path(), server_dir, ec)) {
        return true;
    }
    return std::unexpected(database_dir_not_the_servers(dir.as_path(), server_dir));
}

// A stopped cluster is copied without the server, but connection options name one:
// a backup meant for the running server with a mistyped `-D` would copy the wrong
// cluster, and go on doing so every night. When a server answers there, the backup is
// refused, naming both directories; when none does, the options were meant for a
// server that is down too, and the offline copy goes on, saying they were not used.
std::expected<void, Error> refuse_a_running_server(client::ConnectionOptions& options, const DatabaseDir& data_dir) {
    if (!client::server_answers(options)) {
        if (logging::enabled(logging::Level::Warn)) {
            logging::warn(k_log_target, "{}",
                          tolmen::Tolmen::tolmen("offline_copy_options_unused",
                                                 {{"path", errors::path_text(data_dir.as_path())}}));
        }
        return {};
    }
    auto connected = client::DefaultClient::connect(options);
    if (!connected) {
        return std::unexpected(stopped_cluster_server_unasked(data_dir.as_path(), std::move(connected).error()));
    }
    const std::string server_dir = TRY_MAP(connected->data_directory(), server_query);
    return std::unexpected(stopped_cluster_server_answers(data_dir.as_path(), server_dir));
}

// The server's checkpoint that starts the backup may take long (a spread checkpoint
// takes most of `checkpoint_timeout`): the wait is said, and its end.
std::expected<client::StartBackup, Error> start_server_backup(client::DefaultClient& client, const std::string& label,
                                                              bool fast_checkpoint,
                                                              const progressbar::MaybeProgressBar& progress) {
    log_info(fast_checkpoint ? "waiting_for_fast_checkpoint_msg" : "waiting_for_checkpoint_msg");
    progress.start_phase(tolmen::Tolmen::tolmen("progress_checkpoint"), std::nullopt);
    auto started = client.start_backup(label, fast_checkpoint);
    if (!started) {
        return std::unexpected(start_backup(std::move(started).error()));
    }
    log_info("checkpoint_done_msg");
    return std::move(*started);
}

}  // namespace

std::expected<void, Error> BackupOpt::backup_inner(catalog::Catalog& catalog, catalog::Backup& record,
                                                   const progressbar::MaybeProgressBar& progress,
                                                   bool compressed, fs_utils::PageReport& damage) const {
    // Versions of the cluster, recorded before the record enters the catalog.
    const auto data_dir = TRY_MAP(DatabaseDir::new_(database_dir.value_or(fs::path())), dir_error);
    const ControlFile versions = TRY(open_control_file(data_dir));
    const std::uint32_t catalog_version = versions.catalog_version();
    const auto release = TRY_MAP(data_dir.nxd_version(), version_error);
    record.set_cluster_version(catalog_version);
    record.set_base_version(release);
    // A copy of a cluster whose configuration does not read the settings a restore
    // writes is given the line; the cluster itself should hold it too.
    files::config::warn_backup_without_auto_conf_include(data_dir.join(files::config::MAIN_CONF_FILE),
                                                         data_dir.as_path());

    // The chain an incremental backup is based on; its cluster must be this one's.
    auto parent = TRY(incremental_info(catalog, record));
    std::optional<archive_functions::ArchiveInfo> parent_archive_info;
    if (parent) {
        if (parent->cluster_version != catalog_version) {
            return std::unexpected(cluster_catalog_version_mismatch(parent->identifier));
        }
        TRY_MAP(incremental::cluster_of_backup::check_cluster_of_backup(versions.system_identifier(), parent->backups),
                parent_of_another_cluster);
        parent_archive_info = TRY(chain_archive_info(parent->chain));
    }

    // The state and latest checkpoint before the copy: a stopped cluster must show the
    // same ones after it.
    const ControlFile control = TRY(open_control_file(data_dir));
    const StoppedClusterMark mark = StoppedClusterMark::of(control);
    const DbState state = mark.state;
    const CopyMode mode = copy_mode(state);
    // The server must accept the connection before the backup is recorded: an
    // attempt it refuses (address, password, database name) leaves no record.
    std::optional<client::DefaultClient> client;
    std::optional<client::PageMaps> page_maps;
    client::ConnectionOptions server_options = connection_options;
    ServerWal server_wal;
    if (mode == CopyMode::WithServer) {
        auto connected = client::DefaultClient::connect(server_options);
        if (!connected) {
            return std::unexpected(
                common_error(common_errors::client_connection(share(std::move(connected).error()))));
        }
        client.emplace(std::move(*connected));
        server_wal = TRY(check_server(*client, data_dir, control));
    } else if (mode == CopyMode::Stopped && server_options.names_a_server()) {
        TRY(refuse_a_running_server(server_options, data_dir));
    }
    if (!client) {
        // An offline copy talks to no server from here on.
        client::close_libpq_unless_called();
    }
    // A directory the server does not name as its own is only accepted when its
    // control file shows the checkpoint the backup's start made: a copy of the cluster
    // that no server runs on (a restored copy never started) shows an older one. The
    // backup is started before it is recorded, so a refused one leaves no record; the
    // server ends it when the connection closes.
    std::optional<client::StartBackup> started;
    if (client && !TRY(is_servers_own_directory(*client, data_dir))) {
        started = TRY(start_server_backup(*client, record.identifier().text(), fast_checkpoint, progress));
        const ControlFile now = TRY(open_control_file(data_dir));
        if (now.checkpoint_redo() < started->lsn.to_u64()) {
            return std::unexpected(database_dir_stale(
                data_dir.as_path(), nxdx::pure::page::Lsn::from_u64(now.checkpoint_redo()).to_string(),
                started->lsn.to_string()));
        }
    }

    TRY_MAP(catalog.add_and_save_backup(record), catalog_error);
    if (mode == CopyMode::Refused) {
        return std::unexpected(wrong_database_state(nxdx::pure::control_file::to_string(state)));
    }

    if (client) {
        if (!started) {
            started = TRY(start_server_backup(*client, record.identifier().text(), fast_checkpoint, progress));
        }
        record.set_start_lsn_value(started->lsn);
        if (started->timeline) {
            record.set_start_lsn_timeline(*started->timeline);
        }
        log_info("start_lsn_info", {{"start_lsn", started->lsn.to_string()}});
        if (parent) {
            page_maps = TRY(server_page_maps(*client, parent->chain.last_lsn()));
        }
    } else {
        log_info("starting_backup_msg");
        log_info("offline_copy_msg", {{"path", errors::path_text(data_dir.as_path())}});
    }
    // WAL is only consistent with the files when nothing runs on the cluster.
    const bool include_wal = mode == CopyMode::Stopped;

    // The tablespaces are listed after the start: one created later is made by WAL
    // replay, and the copy leaves it out.
    auto listed = tablespaces::TablespacesInfo::from_database_dir(data_dir);
    if (!listed) {
        // A tablespace's link leading nowhere is named as the copy names every link the
        // cluster's layout needs.
        const auto* layout = dynamic_cast<const common_errors::Error*>(listed.error().cause());
        if (layout != nullptr && layout->kind() == common_errors::Kind::LayoutLinkBroken) {
            return std::unexpected(fs_utils_error(fs_utils::common_error(*layout)));
        }
        return std::unexpected(tablespaces_from_path(std::move(listed).error()));
    }
    auto found = std::move(*listed);
    found.log();
    auto parameters = fs_utils::CopyParameters::new_(jobs, include_wal);
    parameters.tablespaces.emplace();
    for (const auto& entry : found.tablespaces_info()) {
        if (const auto oid = entry.tablespace_info().tablespace_location_id) {
            parameters.tablespaces->push_back(std::to_string(*oid));
        }
    }
    record.add_tablespaces_info(std::move(found));
    // A full copy of a cluster with data checksums checks each page as it copies it;
    // pages written since the start (none for a stopped cluster) are WAL replay's.
    if (!parent && control.checksum_version() != 0) {
        parameters.page_checks.emplace(started ? std::optional(started->lsn) : std::nullopt, damage);
    }

    const std::uint64_t total = TRY(counted_size(data_dir, include_wal, *parameters.tablespaces));
    progress.start_phase(tolmen::Tolmen::tolmen("progress_copy", {{"identifier", record.identifier().text()}}),
                         total);
    const std::shared_ptr<fs_utils::TargetTree> tree =
        TRY_MAP(partial_backup::make_backup_dir(catalog.backup_path(record.identifier())), dir_error);
    EmptyDir target = EmptyDir::new_stub(tree->root());
    // Tests change the data directory here, after the tablespaces were listed and
    // before the copy reads "pg_tblspc".
    leftovers::hold_point("copy_start");

    fs::path backup_dir;
    // A plain full copy hashes each file as it writes it, an archive itself as it is written.
    std::optional<fs_utils::WrittenFiles> written;
    if (compressed) {
        auto archive = TRY_MAP(
            archive_functions::ArchiveObject::new_(data_dir.as_path(), *tree, record.identifier().text(),
                                                   fs_utils::worker_count(jobs)),
            compress_error);
        written.emplace();
        TRY_MAP(fs_utils::copy_files_to_backup(fs_utils::BackupType::archive(data_dir.as_path(), std::move(archive)),
                                               parameters, progress, false, nullptr, &*written),
                fs_utils_error);
        const auto filled = TRY_MAP(std::move(target).into_restore_dir(), dir_error);
        backup_dir = filled.as_path();
        const std::uint64_t compressed_size = filled.size();
        record.set_compressed_size(catalog::backup::Size{compressed_size});
        record.increase_size(total);
        display_effectiveness(total, compressed_size);
    } else {
        auto copyable = fs_utils::CopyableObject::new_(
            data_dir.as_path(), target.as_path(),
            parent ? std::optional<incremental::IncrementalBackupsInfo>(parent->chain) : std::nullopt,
            std::move(parent_archive_info));
        copyable.tree = tree.get();
        if (!parent) {
            written.emplace();
        }
        TRY_MAP(fs_utils::copy_files_to_backup(fs_utils::BackupType::copy(std::move(copyable)), parameters, progress,
                                               true, page_maps ? &*page_maps : nullptr,
                                               written ? &*written : nullptr),
                fs_utils_error);
        if (server_wal.standby) {
            TRY(standby_wal::copy_control_file_last(data_dir.as_path(), *tree));
            if (written) {
                written->forget("global/pg_control");
            }
        }
        const auto filled = TRY_MAP(std::move(target).into_restore_dir(), dir_error);
        backup_dir = filled.as_path();
        const std::uint64_t size = filled.size();
        record.increase_size(size);
        display_backup_size(size);
    }
    progress.finish();
    // Tests make a tablespace here, after the copy's walk.
    leftovers::hold_point("copy_end");
    warn_of_unlisted_tablespaces(data_dir, *parameters.tablespaces);

    if (client) {
        // The stop call waits for archiving; a watch says how the archiver fares, and
        // gives the wait up when it archives nothing for the whole of its bound.
        std::optional<archive_wait::ArchiverWatch> watch;
        if (server_wal.stop_waits_for_archive()) {
            watch.emplace(server_options, TRY_MAP(client->current_wal_segment(), server_query), client->canceller());
        }
        auto stopping = client->stop_backup();
        if (!stopping && watch && watch->gave_up()) {
            return std::unexpected(archive_wait_given_up(watch->segment(), watch->bound(), std::move(stopping).error()));
        }
        watch.reset();
        const auto stopped = TRY_MAP(std::move(stopping), stop_backup);
        record.set_stop_lsn_value(stopped.lsn);
        if (stopped.timeline) {
            record.set_stop_lsn_timeline(*stopped.timeline);
        }
        log_info("stop_lsn_info", {{"stop_lsn", stopped.lsn.to_string()}});
        if (server_wal.standby && !server_wal.stop_waits_for_archive()) {
            // Nothing archives the WAL of a standby that does not archive on its own:
            // the backup takes it from the standby's "pg_wal".
            const std::uint64_t timeline = stopped.timeline.value_or(control.checkpoint_timeline());
            const auto seg_size = segment_size(control);
            const std::uint64_t wal_bytes =
                TRY(standby_wal::copy_standby_wal(data_dir.as_path(), tree, compressed, started->lsn.to_u64(),
                                                  stopped.lsn.to_u64(), timeline, seg_size));
            record.increase_size(wal_bytes);
            log_info("standby_wal_copied",
                     {{"first", nxdx::pure::wal::wal_file_name(timeline, started->lsn.to_u64(), seg_size)},
                      {"last", nxdx::pure::wal::wal_file_name(
                                   timeline, std::max(stopped.lsn.to_u64(), started->lsn.to_u64() + 1) - 1,
                                   seg_size)}});
        }
        TRY_MAP(catalog.write_to_backup(record, *tree, "backup_label", std::as_bytes(std::span(stopped.label_file))),
                [&](catalog::Error e) { return write_to_backup(record.identifier(), "backup_label", std::move(e)); });
        // A "backup_label" the data directory held was copied and hashed before the
        // server's label replaced it: the checksum takes the label the backup now holds.
        if (written) {
            written->forget("backup_label");
        }
    } else {
        TRY(check_stayed_stopped(data_dir, mark));
        // The timeline the copy lies on, as a restore's timeline checks read it: that
        // of its latest checkpoint. An offline copy has no start or stop position.
        record.set_stop_lsn_timeline(control.checkpoint_timeline());
    }

    TRY_MAP(backup_sync::check_backup_dir(*tree), common_error);
    std::uint64_t checksum = 0;
    if (written) {
        checksum = TRY_MAP(backup_sync::finish_backup_dir(backup_dir, *written), common_error);
    } else {
        checksum = TRY_MAP(validate::checksum_utils::backup_checksum(backup_dir, progress, total, record.identifier().text()),
                           common_error);
        TRY_MAP(backup_sync::sync_backup_dir(backup_dir), common_error);
    }
    record.set_checksum(catalog::backup::Checksum{checksum});

    record.finish(catalog::backup::Status::done(),
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    log_info("backup_finished_msg", {{"identifier", record.identifier().text()}, {"checksum", tolmen::num(checksum)}});
    TRY_MAP(catalog.update_and_save_backup(record), catalog_error);
    return {};
}

}  // namespace dorvane::subcommands::backup
