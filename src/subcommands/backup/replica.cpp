// The `replica` command: the flow of one request, and the standby's own files.
#include "subcommands/backup/replica.hpp"

#include <fcntl.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "catalog/backup.hpp"
#include "client/client.hpp"
#include "client/replication_client.hpp"
#include "directory/empty_directory.hpp"
#include "directory/local_target.hpp"
#include "errors/try.hpp"
#include "files/config/auto_conf_include.hpp"
#include "files/config/copy_settings.hpp"
#include "files/config/source_files.hpp"
#include "fs_utils/target_tree.hpp"
#include "logging/logging.hpp"
#include "remote/backup/error.hpp"
#include "remote/backup/streaming_backup.hpp"
#include "remote/replication_slot.hpp"
#include "remote/replication_stream/base_backup_stream.hpp"
#include "subcommands/backup/backup_sync.hpp"
#include "subcommands/target_placement.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup::replica {

namespace {

namespace fs = std::filesystem;
namespace rs = remote::replication_stream;
using ::errors::share;

constexpr std::string_view k_standby_signal = "standby.signal";

Error wrapping(ErrorKind kind, const char* name, ::errors::CausePtr cause) {
    return Error(kind, ::errors::Message::text(name), std::move(cause));
}

Error remote_error(::errors::CausePtr cause) { return wrapping(ErrorKind::RemoteError, "RemoteError", std::move(cause)); }
Error remote_failed(remote::backup::Error cause) { return remote_error(share(std::move(cause))); }
Error dir_error(directory::Error cause) { return wrapping(ErrorKind::DirError, "DirError", share(std::move(cause))); }
Error config_error(files::config::Error cause) {
    return wrapping(ErrorKind::ConfigError, "ConfigError", share(std::move(cause)));
}
Error common_error(common_errors::Error cause) {
    return wrapping(ErrorKind::CommonError, "CommonError", share(std::move(cause)));
}
Error connection_error(client::Error cause) {
    return common_error(common_errors::client_connection(share(std::move(cause))));
}

catalog::DateTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The texts joined by ",", as a connection list is written.
template <class Range, class Text>
std::string joined(const Range& items, Text text) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ',';
        }
        out += text(item);
    }
    return out;
}

}  // namespace

std::expected<void, Error> ReplicaBackupOpt::check_target_place() const {
    static const std::vector<TablespaceMapping> k_none;
    TRY_MAP(target_placement::check_targets_place(database_dir, tablespace_mapping.value_or(k_none), std::nullopt),
            dir_error);
    return {};
}

void ReplicaBackupOpt::check_options() {
    // The streaming backup's own check; a slot kept for `-X stream` is announced where
    // it is made, by the WAL task.
    remote::backup::StreamingOptions streaming;
    streaming.wal_method = wal_method;
    streaming.slot_name = std::move(slot_name);
    remote::backup::check_options(streaming);
    slot_name = std::move(streaming.slot_name);
}

files::config::PrimaryConnection primary_connection(const client::ConnectionOptions& options) {
    const client::config::Config config = options.to_config();
    files::config::PrimaryConnection connection;
    connection.user = config.user;
    // A single empty host is libpq's default socket directory, which the standby's
    // own libpq finds without being told.
    if (!(config.hosts.size() == 1 && config.hosts.front().empty())) {
        connection.host = joined(config.hosts, [](const std::string& host) { return host; });
    }
    connection.port = config.ports.empty()
                          ? std::string("5432")
                          : joined(config.ports, [](std::uint16_t port) { return std::to_string(port); });
    connection.dbname = config.db_name;
    return connection;
}

std::expected<void, common_errors::Error> create_standby_signal_file(files::config::SettingsFiles& files) {
    const fs::path path = files.dir() / k_standby_signal;
    // Made new: whatever stands at the name (a link, a hard link, a FIFO) is replaced,
    // never truncated, written through or waited on.
    auto made = files.open();
    if (made) {
        made = files.replace(k_standby_signal, {}, 0600, false);
    }
    if (!made) {
        return std::unexpected(common_errors::create_file_error(path, std::move(made).error()));
    }
    return {};
}

// One request, step by step; every step is finished before the next begins.
std::expected<void, Error> ReplicaBackupOpt::make_replica(app::CommonOptions common) {
    check_options();

    // The record the streaming steps fill; it is never finished nor saved.
    const catalog::DateTime start_time = now_utc();
    catalog::Backup record = catalog::Backup::start(common.catalog.free_identifier(start_time), start_time,
                                                    catalog::backup::Kind::full(catalog::backup::CopyKind::Stream),
                                                    false, true);

    // Both connections first, so that a server that cannot be reached leaves nothing
    // behind; a password typed at the prompt stays in the options for the second.
    auto client = TRY_MAP(client::DefaultClient::connect(connection_options), connection_error);
    const auto cluster_version = client.cluster_version();
    if (!cluster_version) {
        const auto config = connection_options.to_config();
        return std::unexpected(remote_failed(remote::backup::cluster_version_get(
            config.db_name.value_or(config.user), connection_options.db_name.has_value(),
            share(cluster_version.error()))));
    }
    record.set_cluster_version(*cluster_version);
    auto replication = TRY_MAP(client::ReplicationClient::connect(connection_options), connection_error);

    // No file of the target is touched before it proved empty, and the target is held
    // for the whole run (a second run into it is refused); what the replica writes is
    // taken back when it fails (the target, and the new places `-T` gives the
    // tablespaces).
    // Only its owner enters until the copy is in and its modes are settled.
    auto target = TRY_MAP(directory::local_target::LocalTarget::claim(database_dir, 0700), dir_error);
    for (const TablespaceMapping& map : tablespace_mapping.value_or(std::vector<TablespaceMapping>{})) {
        if (auto claimed = target->claim_place(map.to); !claimed) {
            return std::unexpected(target->after_failure(dir_error(std::move(claimed).error())));
        }
    }
    auto made = fill_replica(common, record, client, std::move(replication), *target);
    if (!made) {
        return std::unexpected(target->after_failure(std::move(made).error()));
    }
    target->finished();
    common.progress_bar.finish();
    // The last line: where the standby is and how it starts. Without a configuration
    // of its own, whether it reads its primary's address is up to the one it is
    // started with.
    if (*made == files::config::AutoConfRead::NoConfiguration) {
        logging::info("dorvane::subcommands::backup::replica", "{}",
                      tolmen::Tolmen::tolmen(
                          "replica_finished_without_configuration",
                          {{"path", ::errors::path_text(database_dir)},
                           {"conf", ::errors::path_text(database_dir / files::config::MAIN_CONF_FILE)},
                           {"line", files::config::auto_conf_include_line()}}));
    } else {
        logging::info("dorvane::subcommands::backup::replica", "{}",
                      tolmen::Tolmen::tolmen("replica_finished", {{"path", ::errors::path_text(database_dir)}}));
    }
    return {};
}

// The replica's files, its WAL, its signal and its settings, into the accepted target.
// Says whether the copy's configuration reads them.
std::expected<files::config::AutoConfRead, Error> ReplicaBackupOpt::fill_replica(const app::CommonOptions& common, catalog::Backup& record,
                                                          client::DefaultClient& client,
                                                          client::ReplicationClient replication,
                                                          directory::local_target::LocalTarget& target) {
    // The slot of the WAL task: the one named with `-S` (permanent), else a temporary
    // one named after the record, which goes with the WAL connection.
    const auto slot = slot_name ? remote::replication_slot::ReplicationSlotParameters::new_(*slot_name, false)
                                : remote::replication_slot::ReplicationSlotParameters::new_(
                                      record.identifier().text(), true);

    // The base backup, always a full one, unpacked into the target with its WAL; the
    // tablespaces are laid out at their (relocated) places before the first archive.
    const std::uint32_t server_version = replication.server_version();
    const bool tablespace_map = TRY_MAP(rs::tablespace_map_needed(client), remote_failed);
    auto stream = TRY_MAP(rs::BaseBackupStream::start_basebackup_stream(std::move(replication), record.identifier(),
                                                                         std::nullopt, wal_method, server_version,
                                                                         param.progress, fast_checkpoint, max_rate,
                                                                         tablespace_map),
                          remote_failed);
    auto [stop_tx, stop_rx] = rs::watch_channel(nxdx::pure::page::Lsn::from_u64(0));
    // The WAL and every archive go through the target's tree, rooted at what was
    // claimed: a tablespace's archive into its claimed place.
    auto wal = rs::WalStreamState::plain(connection_options, slot, target.tree(), std::move(stop_rx));
    rs::UnarchiveCopyData sink(directory::empty_directory::EmptyDir::new_stub(target.root()), target.root(), &target,
                               nullptr, target.tree());
    const auto outcome = TRY_MAP(
        std::move(stream).handle_stream(record, server_version, std::move(wal), rs::CopyDataState(std::move(sink)),
                                        client, std::move(stop_tx),
                                        tablespace_mapping.value_or(std::vector<TablespaceMapping>{}),
                                        common.progress_bar),
        remote_failed);

    // The links are the replica's own, at the places `-T` gave.
    TRY_MAP(tablespaces::remove_server_map(target),
            [](tablespaces::Error e) { return remote_failed(remote::backup::tablespace_error(share(std::move(e)))); });
    // The standby: all that arrived on disk, then its signal and its settings, while
    // the directories claimed still stand at their paths.
    TRY_MAP(target.check_claims(), dir_error);
    // The copy is private whatever the file-creation mask, as its primary's cluster is.
    TRY_MAP(target.settle_modes(), common_error);
    TRY_MAP(target.sync(), common_error);
    const auto settings_files = target.settings();
    TRY_MAP(files::config::forget_source_signals(*settings_files, files::config::CopyCommand::Replica), config_error);
    TRY_MAP(create_standby_signal_file(*settings_files), common_error);
    const std::optional<std::string> primary_slot =
        slot_name ? std::optional<std::string>(slot.name()) : std::nullopt;
    TRY_MAP(files::config::write_replica_config(settings_files, primary_connection(connection_options),
                                                connection_options.password, primary_slot),
            config_error);
    // The primary's own recovery settings came with its files: a standby must not take
    // up a target of the primary's past.
    TRY_MAP(files::config::reset_included_settings(settings_files), config_error);
    // The primary's own configuration came along too: it must neither override the
    // standby's settings nor leave them unread.
    const auto settled = TRY_MAP(
        files::config::settle_copy_configuration(*settings_files, target.root(), files::config::CopyCommand::Replica),
        config_error);
    files::config::report_copy_configuration(settled, target.root());
    rs::warn_skipped_files("replica_lacks_skipped_files", outcome.skipped_files);
    return settled.auto_conf;
}

}  // namespace dorvane::subcommands::backup::replica
