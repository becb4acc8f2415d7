// The streaming branch of the `backup` command, step by step.
#include <chrono>

#include "client/client.hpp"
#include "client/replication_client.hpp"
#include "directory/empty_directory.hpp"
#include "errors/try.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "fs_utils/copy_engine.hpp"
#include "files/config/auto_conf_include.hpp"
#include "logging/logging.hpp"
#include "nxdx/pure/control_file.hpp"
#include "remote/backup/streaming_backup.hpp"
#include "remote/replication_slot.hpp"
#include "remote/replication_stream/base_backup_stream.hpp"
#include "subcommands/backup/backup.hpp"
#include "subcommands/backup/backup_sync.hpp"
#include "subcommands/backup/partial_backup.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::remote::backup {

namespace {

namespace fs = std::filesystem;
namespace rs = replication_stream;
using directory::empty_directory::EmptyDir;
using ::errors::share;

constexpr const char* k_log_target = "dorvane::remote::backup";

void log_info(const char* key, tolmen::Args args = {}) {
    if (logging::enabled(logging::Level::Info)) {
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen(key, std::move(args)));
    }
}

Error connection_failed(client::Error e) {
    return common_error(common_errors::client_connection(share(std::move(e))));
}

// A failed version question names the database asked, and whether it was given.
auto version_failed(const client::ConnectionOptions& options) {
    return [&options](client::Error e) {
        const auto config = options.to_config();
        return cluster_version_get(config.db_name.value_or(config.user), options.db_name.has_value(),
                                   share(std::move(e)));
    };
}

// The slot of the WAL task: the one the user named (permanent), else a temporary one
// named after the backup.
replication_slot::ReplicationSlotParameters slot_parameters(const StreamingOptions& options,
                                                            const catalog::Identifier& identifier) {
    if (options.slot_name) {
        return replication_slot::ReplicationSlotParameters::new_(*options.slot_name, false);
    }
    return replication_slot::ReplicationSlotParameters::new_(identifier.text(), true);
}

// A backup without WAL of its own is whole only with the server's WAL archive beside
// it. A setting that cannot be read leaves the question open and says nothing.
void warn_without_wal_archive(client::DefaultClient& sql) {
    const auto archive_mode = sql.archive_mode();
    if (archive_mode && *archive_mode == "off" && logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen("archive_mode_off_warning"));
    }
}

}  // namespace

std::expected<void, Error> remote_backup_inner(StreamingOptions options, catalog::Catalog& catalog,
                                               catalog::Backup& record, const progressbar::MaybeProgressBar& progress,
                                               std::optional<ParentInfo> parent,
                                               std::shared_ptr<fs_utils::PageReport> damage) {
    check_options(options);

    // Versions of the server, checked against the parent before anything is recorded.
    auto sql = TRY_MAP(client::DefaultClient::connect(options.connection_options), connection_failed);
    record.set_cluster_version(TRY_MAP(sql.cluster_version(), version_failed(options.connection_options)));
    record.set_base_version(TRY_MAP(sql.base_version(), version_failed(options.connection_options)));
    std::optional<nxdx::pure::page::Lsn> from;
    if (parent) {
        if (parent->cluster_version != record.cluster_version()) {
            return std::unexpected(cluster_catalog_version_mismatch(parent->identifier.text()));
        }
        // The server's cluster must be the parent chain's, or the increments would
        // apply to another cluster's files.
        const std::uint64_t cluster = TRY_MAP(sql.system_identifier(), version_failed(options.connection_options));
        TRY_MAP(incremental::cluster_of_backup::check_cluster_of_backup(cluster, parent->backups),
                parent_of_another_cluster);
        from = parent->chain.last_lsn();
    }
    auto replication = TRY_MAP(client::ReplicationClient::connect(options.connection_options), connection_failed);
    const std::uint32_t server_version = replication.server_version();
    // Decided before anything is recorded: a server whose tablespaces no stream can
    // carry is refused with nothing left.
    const bool tablespace_map = TRY(rs::tablespace_map_needed(sql));

    TRY_MAP(catalog.add_and_save_backup(record), catalog_error);
    const std::shared_ptr<fs_utils::TargetTree> tree =
        TRY_MAP(subcommands::backup::partial_backup::make_backup_dir(catalog.backup_path(record.identifier())),
                [](directory::Error e) { return dir_error(share(std::move(e))); });
    EmptyDir target = EmptyDir::new_stub(tree->root());
    log_info("starting_backup_msg");

    auto stream = TRY(rs::BaseBackupStream::start_basebackup_stream(
        std::move(replication), record.identifier(), from, options.wal_method, server_version, options.progress,
        options.fast_checkpoint, options.max_rate, tablespace_map, std::move(damage)));

    const auto slot = slot_parameters(options, record.identifier());
    auto [stop_tx, stop_rx] = rs::watch_channel(nxdx::pure::page::Lsn::from_u64(0));
    const fs::path backup_dir = target.as_path();
    // Every file the sinks write is hashed as it is written, for the backup checksum.
    fs_utils::WrittenFiles written;
    rs::BaseBackupOutcome outcome;
    if (!options.compress) {
        auto wal = rs::WalStreamState::plain(options.connection_options, slot, tree, std::move(stop_rx));
        rs::UnarchiveCopyData sink(EmptyDir::new_stub(backup_dir), backup_dir, nullptr, &written, tree);
        outcome = TRY(std::move(stream).handle_stream(record, server_version, std::move(wal), rs::CopyDataState(std::move(sink)),
                                            sql, std::move(stop_tx), {}, progress));
    } else {
        const fs::path archive = backup_dir / (record.identifier().text() + ".tar.lz4");
        auto fd = TRY_MAP(tree->create_file(archive.filename(), 0640), [&](::errors::IoError e) {
            return common_error(common_errors::create_file_error(archive, std::move(e)));
        });
        files::archive_file::byte_stream::FileSink file(std::move(fd), archive);
        auto main = TRY(rs::CompressTablespaceCopyData::over(target, std::move(file), options.workers));
        auto wal = rs::WalStreamState::compressed(options.connection_options, slot, tree, std::move(stop_rx),
                                                  options.workers);
        auto sink = std::make_unique<rs::CompressCopyData>(EmptyDir::new_stub(backup_dir), std::move(main),
                                                           options.workers, &written, tree);
        outcome = TRY(std::move(stream).handle_stream(record, server_version, std::move(wal), rs::CopyDataState(std::move(sink)),
                                            sql, std::move(stop_tx), {}, progress));
    }

    // The bar ends with the stream: the lines below are the backup's last.
    progress.finish();
    const auto filled = TRY_MAP(std::move(target).into_restore_dir(),
                                [](directory::Error e) { return dir_error(share(std::move(e))); });
    const std::uint64_t size = filled.size();
    if (!options.compress) {
        // The cluster the files come from, as the received control file tells.
        const auto control = TRY_MAP(nxdx::pure::control_file::ControlFile::open_read_only(backup_dir), [](auto e) {
            return common_error(common_errors::control_file_error(share(std::move(e))));
        });
        record.set_cluster_version(control.catalog_version());
        subcommands::backup::display_backup_size(size);
    } else {
        record.set_compressed_size(catalog::backup::Size{size});
        subcommands::backup::display_effectiveness(record.size().bytes(), size);
    }

    // Nothing is `Done` before all of it is on disk, each directory where the sinks
    // wrote it. Only what the sinks did not write (the WAL) is read for the checksum.
    TRY_MAP(subcommands::backup::backup_sync::check_backup_dir(*tree), common_error);
    const auto checksum =
        TRY_MAP(subcommands::backup::backup_sync::finish_backup_dir(backup_dir, written), common_error);
    record.set_checksum(catalog::backup::Checksum{checksum});
    record.finish(catalog::backup::Status::done(),
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    log_info("backup_finished_msg", {{"identifier", record.identifier().text()}, {"checksum", tolmen::num(checksum)}});
    TRY_MAP(catalog.update_and_save_backup(record), catalog_error);
    // The last word: what the server left out, so that nobody takes the copy for whole.
    rs::warn_skipped_files("backup_lacks_skipped_files", outcome.skipped_files);
    // The cluster's configuration came along in a plain backup; a compressed one is
    // not unpacked to look.
    if (!options.compress) {
        files::config::warn_backup_without_auto_conf_include(backup_dir / files::config::MAIN_CONF_FILE, backup_dir);
    }
    if (options.wal_method == WalMethod::None) {
        warn_without_wal_archive(sql);
    }
    return {};
}

}  // namespace dorvane::remote::backup
