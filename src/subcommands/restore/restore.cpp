#include "subcommands/restore/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "app/opt.hpp"
#include "directory/empty_directory.hpp"
#include "directory/local_target.hpp"
#include "directory/remote_target.hpp"
#include "errors/try.hpp"
#include "files/config/auto_conf_include.hpp"
#include "fs_utils/target_tree.hpp"
#include "fs_utils/backup_entries.hpp"
#include "fs_utils/entry_owner.hpp"
#include "fs_utils/sync_tree.hpp"
#include "incremental/incremental.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "subcommands/restore/remote_commands.hpp"
#include "subcommands/restore/remote_connection.hpp"
#include "subcommands/restore/restore_backup.hpp"
#include "subcommands/restore/restore_recovery.hpp"
#include "subcommands/restore/restore_tablespaces.hpp"
#include "subcommands/restore/restore_timeline.hpp"
#include "subcommands/target_placement.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::restore {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using ::errors::Message;
using nxdx::pure::page::Lsn;

// The checks of the recovery-target texts, made before anything is touched.
struct TargetChecks {
    // False only for `--target-lsn latest`.
    bool lsn_target = true;
    std::optional<Lsn> lsn;
    std::optional<pitr_utils::Instant> time;
};

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::restore";

// The longest restore point name the server keeps (its name buffer less the terminator).
constexpr std::size_t k_max_restore_point_name = 63;

// How far a target time may lie past this host's clock: the server that wrote the
// commit times may run somewhat ahead of the host that restores.
constexpr std::chrono::seconds k_clock_skew{300};

Error wrapping(ErrorKind kind, const char* name, CausePtr source) {
    return Error(kind, Message::text(name), std::move(source));
}

Error link_error(remote_restore::Error e) { return remote_error(::errors::share(std::move(e))); }

std::expected<TargetChecks, Error> check_targets(const pitr_utils::PitrTarget& target) {
    TargetChecks checks;
    if (target.target_lsn) {
        if (pitr_utils::is_latest(*target.target_lsn)) {
            checks.lsn_target = false;
        } else {
            auto lsn = Lsn::parse(*target.target_lsn);
            if (!lsn) {
                return std::unexpected(incorrect_lsn_value(*target.target_lsn));
            }
            checks.lsn = *lsn;
        }
    }
    if (target.target_time) {
        auto read = pitr_utils::read_target_time(*target.target_time);
        if (!read) {
            return std::unexpected(unread_target_time(*target.target_time, read.error()));
        }
        checks.time = *read;
        // No WAL reaches a time to come: the copy would replay the whole archive and
        // then stop without starting.
        const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        if (*read > now + k_clock_skew) {
            return std::unexpected(
                target_time_later_than_now(*target.target_time, pitr_utils::utc_time_text(now), k_clock_skew.count()));
        }
    }
    if (target.target_xid) {
        if (const auto refusal = pitr_utils::check_target_xid(*target.target_xid)) {
            return std::unexpected(*refusal == pitr_utils::XidRefusal::Empty
                                       ? empty_target_value("target-xid")
                                       : incorrect_target_xid_value(*target.target_xid));
        }
    }
    // An empty name (an unset shell variable) would leave the server without a target
    // to stop at: it would replay the whole archive.
    if (target.target_name) {
        if (target.target_name->empty()) {
            return std::unexpected(empty_target_value("target-name"));
        }
        if (target.target_name->size() > k_max_restore_point_name) {
            return std::unexpected(target_name_too_long(*target.target_name));
        }
    }
    return checks;
}

// The target must lie after the backup: a time after its end (or start), a log
// position after its stop position.
std::expected<void, Error> check_against_backup(const TargetChecks& checks, const pitr_utils::PitrTarget& target,
                                                const catalog::Backup& backup) {
    if (checks.time) {
        const pitr_utils::Instant after = backup.end_time().value_or(backup.start_time());
        if (*checks.time <= after) {
            return std::unexpected(
                target_time_must_be_later_than(*target.target_time, pitr_utils::local_time_text(after)));
        }
    }
    const auto stop = backup.stop_lsn_value();
    if (checks.lsn_target && checks.lsn && stop && checks.lsn->to_u64() <= stop->to_u64()) {
        return std::unexpected(target_lsn_must_be_greater_than(*target.target_lsn, *stop));
    }
    return {};
}

// A label left by an earlier backup of the chain would send the server's recovery
// to that backup's start; only the label of the backup restored last may stay.
std::expected<void, Error> remove_earlier_label(directory::restore_target::RestoreTarget& target) {
    TRY_MAP(target.remove_file("backup_label"), common_error);
    return {};
}

// Where the restore goes: the data directory claimed on the host of the link, or on
// this one when there is none. The one place that asks which.
std::expected<std::unique_ptr<directory::restore_target::RestoreTarget>, directory::Error> claim_target(
    remote_restore::RemoteConnection* link, const fs::path& path) {
    if (link != nullptr) {
        return TRY(directory::remote_target::RemoteTarget::claim(link->host(), path));
    }
    // Only its owner enters until the copy is in and its modes are settled.
    return TRY(directory::local_target::LocalTarget::claim(path, 0700));
}

// The restored server fetches archived WAL from the "wal" subdirectory of the WAL
// directory; one without it (the archive itself given, or a backups directory that
// nothing archives into) leaves the server only the WAL inside the backup.
void warn_without_wal_subdirectory(const fs::path& wal_directory) {
    auto status = sys::stat(wal_directory / "wal");
    if (status && S_ISDIR(status->st_mode)) {
        return;
    }
    logging::warn(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("wal_directory_without_wal", {{"path", ::errors::path_text(wal_directory)}}));
}

// Runs "dorvane apply-inc --version" on the remote host: the program must be there,
// quiet on standard error, and of our own major and minor release. Returns the
// absolute path the remote host found it at, when it gave one.
std::expected<std::optional<std::string>, Error> probe_remote_dorvane(remote_restore::RemoteConnection& link) {
    const auto probe = TRY_MAP(link.probe_program(), link_error);
    const std::string wanted = app::opt::release_text();
    if (probe.version.exit_status != 0) {
        return std::unexpected(remote_dorvane_not_found(wanted, probe.version.exit_status, probe.version.err));
    }
    if (!probe.version.err.empty()) {
        return std::unexpected(remote_dorvane_error(probe.version.err));
    }
    const auto theirs = remote_restore::major_minor(probe.version.out);
    if (!theirs || theirs != remote_restore::major_minor(wanted)) {
        return std::unexpected(remote_dorvane_other_version(wanted, probe.version.out));
    }
    return probe.path;
}

// The first line of a remote command's output, without its line break.
std::string first_line(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    return std::string(text.substr(0, end));
}

}  // namespace

Error remote_dorvane_not_found(const std::string& wanted, int exit_status, std::string_view err) {
    if (exit_status == 127) {
        // The remote shell's own answer for a command it cannot find.
        return Error(ErrorKind::RemoteDorVaneNotFound, Message::keyed("remote_dorvane_not_found", {{"wanted", wanted}}));
    }
    return Error(ErrorKind::RemoteDorVaneNotFound,
                 Message::keyed("remote_dorvane_probe_failed", {{"wanted", wanted},
                                                                {"status", std::to_string(exit_status)},
                                                                {"text", first_line(err)}}));
}

Error remote_dorvane_other_version(const std::string& wanted, std::string_view answer) {
    return Error(ErrorKind::RemoteDorVaneNotFound,
                 Message::keyed("remote_dorvane_other_version", {{"wanted", wanted}, {"found", first_line(answer)}}));
}

Error remote_dorvane_error(const std::string& text) {
    return Error(ErrorKind::RemoteDorVaneError, Message::keyed("remote_dorvane_exec_error", {{"text", text}}));
}

Error incremental_restore_error(const std::string& identifier, CausePtr source) {
    return Error(ErrorKind::IncrementalRestoreError,
                 Message::keyed("incremental_restore_error", {{"identifier", identifier}}), std::move(source));
}

Error unarchive_error(const std::string& identifier, CausePtr source) {
    return Error(ErrorKind::UnarchiveError, Message::keyed("unarchive_error", {{"identifier", identifier}}),
                 std::move(source));
}

Error compression_error(CausePtr source) {
    return wrapping(ErrorKind::CompressionError, "CompressionError", std::move(source));
}

Error no_backup_found_to_restore(const std::string& identifier, const fs::path& catalog_path) {
    return Error(ErrorKind::NoBackupFoundToRestore,
                 Message::keyed("no_backup_found_to_restore",
                                {{"identifier", identifier}, {"catalog_path", ::errors::path_text(catalog_path)}}));
}

Error tablespaces_map(CausePtr source) {
    return Error(ErrorKind::TablespacesMap, Message::keyed("tablespace_map"), std::move(source));
}

Error start_backup_is_not_done(const std::string& identifier) {
    return Error(ErrorKind::StartBackupIsNotDone,
                 Message::keyed("start_backup_is_not_done", {{"identifier", identifier}}));
}

Error common_error(common_errors::Error source) {
    return wrapping(ErrorKind::CommonError, "CommonError", ::errors::share(std::move(source)));
}

Error config_error(files::config::Error source) {
    return wrapping(ErrorKind::ConfigError, "ConfigError", ::errors::share(std::move(source)));
}

Error catalog_error(catalog::Error source) {
    return wrapping(ErrorKind::CatalogError, "CatalogError", ::errors::share(std::move(source)));
}

Error dir_error(directory::Error source) {
    return wrapping(ErrorKind::DirError, "DirError", ::errors::share(std::move(source)));
}

Error file_error(files::Error source) {
    return wrapping(ErrorKind::FileError, "FileError", ::errors::share(std::move(source)));
}

Error remote_error(CausePtr source) { return wrapping(ErrorKind::RemoteError, "RemoteError", std::move(source)); }

Error incorrect_lsn_value(const std::string& param) {
    return Error(ErrorKind::IncorrectLsnValue, Message::keyed("incorrect_lsn_value", {{"param", param}}));
}

Error target_lsn_must_be_greater_than(const std::string& param, Lsn stop_lsn) {
    return Error(ErrorKind::TargetLsnMustBeGreaterThan,
                 Message::keyed("incorrect_lsn_must_be_greater_than",
                                {{"param", param}, {"stop_lsn", stop_lsn.to_string()}}));
}

Error incorrect_target_time_value(const std::string& param) {
    return Error(ErrorKind::IncorrectTargetTimeValue,
                 Message::keyed("incorrect_target_time_value", {{"param", param}}));
}

Error unread_target_time(const std::string& param, const pitr_utils::UnreadTime& why) {
    using Reason = pitr_utils::UnreadTime::Reason;
    if (why.reason == Reason::Skipped) {
        return Error(ErrorKind::IncorrectTargetTimeValue,
                     Message::keyed("target_time_skipped",
                                    {{"param", param},
                                     {"zone", pitr_utils::local_zone_name()},
                                     {"before", pitr_utils::offset_text(why.earlier_offset)},
                                     {"after", pitr_utils::offset_text(why.later_offset)}}));
    }
    if (why.reason == Reason::Repeated) {
        return Error(ErrorKind::IncorrectTargetTimeValue,
                     Message::keyed("target_time_repeated",
                                    {{"param", param},
                                     {"zone", pitr_utils::local_zone_name()},
                                     {"earlier_offset", pitr_utils::offset_text(why.earlier_offset)},
                                     {"later_offset", pitr_utils::offset_text(why.later_offset)},
                                     {"earlier", param + pitr_utils::offset_text(why.earlier_offset)},
                                     {"later", param + pitr_utils::offset_text(why.later_offset)}}));
    }
    return incorrect_target_time_value(param);
}

Error empty_target_value(const std::string& option) {
    return Error(ErrorKind::IncorrectTargetValue, Message::keyed("empty_target_value", {{"option", option}}));
}

Error incorrect_target_xid_value(const std::string& param) {
    return Error(ErrorKind::IncorrectTargetValue, Message::keyed("incorrect_target_xid_value", {{"param", param}}));
}

Error target_name_too_long(const std::string& param) {
    return Error(ErrorKind::IncorrectTargetValue,
                 Message::keyed("target_name_too_long",
                                {{"param", param}, {"max", std::to_string(k_max_restore_point_name)}}));
}

Error target_time_later_than_now(const std::string& param, const std::string& now, std::int64_t skew_seconds) {
    return Error(ErrorKind::TargetTimeLaterThanNow,
                 Message::keyed("target_time_later_than_now",
                                {{"param", param}, {"now", now}, {"skew", std::to_string(skew_seconds)}}));
}

Error target_time_must_be_later_than(const std::string& param, const std::string& after_time) {
    return Error(ErrorKind::TargetTimeMustBeLaterThan,
                 Message::keyed("target_time_must_be_later_than", {{"param", param}, {"after_time", after_time}}));
}

// A stock server sends no linked configuration file in a streamed backup: a restored
// directory without "postgresql.conf" is said to be one that will not start as it is.
void warn_without_configuration(directory::restore_target::RestoreTarget& target) {
    const auto found = target.holds_file(files::config::MAIN_CONF_FILE);
    if (!(found && *found) && logging::enabled(logging::Level::Warn)) {
        const fs::path path = target.root() / files::config::MAIN_CONF_FILE;
        logging::warn("dorvane::subcommands::restore", "{}",
                      tolmen::Tolmen::tolmen("restored_without_configuration", {{"path", ::errors::path_text(path)}}));
    }
}

std::expected<void, Error> create_restore_file(files::config::SettingsFiles& files) {
    const fs::path path = files.dir() / "recovery.signal";
    // Made new: whatever stands at the name (a link, a hard link, a FIFO) is replaced,
    // never truncated, written through or waited on.
    auto made = files.open();
    if (made) {
        made = files.replace("recovery.signal", {}, 0600, false);
    }
    if (!made) {
        return std::unexpected(common_error(common_errors::create_file_error(path, std::move(made).error())));
    }
    return {};
}

std::expected<void, tablespaces::Error> RestoreOpt::add_tablespaces_maps(
    std::optional<tablespaces::TablespacesInfo>& tablespaces) const {
    static const std::vector<TablespaceMapping> k_none;
    return tablespaces::add_tablespaces_maps_internal(tablespaces, tablespace_mapping.value_or(k_none));
}

std::expected<void, Error> RestoreOpt::check_before_start() const {
    TRY(check_targets(pitr_target));
    TRY(restore_timeline::check_timeline_text(pitr_settings.timeline));
    if (!connection) {
        static const std::vector<TablespaceMapping> k_none;
        TRY_MAP(target_placement::check_targets_place(database_dir, tablespace_mapping.value_or(k_none), catalog_dir,
                                                      wal_directory),
                dir_error);
    }
    return {};
}

// Rebuilds the data directory from the chain of the requested backup and writes its
// recovery settings.
std::expected<std::uint64_t, Error> RestoreOpt::restore_db(app::CommonOptions common) {
    const catalog::Catalog& catalog = common.catalog;
    const progressbar::MaybeProgressBar& progress = common.progress_bar;

    const TargetChecks checks = TRY(check_targets(pitr_target));  // no trace left on bad options
    TRY(restore_timeline::check_timeline_text(pitr_settings.timeline));
    if (checks.time) {
        // The server reads the time with the zone written after it; the line shows
        // both, so that a time read in an unexpected zone is seen before the copy.
        logging::info(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("recovery_target_time_written",
                                             {{"value", pitr_utils::zoned_target_time(*pitr_target.target_time)},
                                              {"utc", pitr_utils::utc_time_text(*checks.time)}}));
    }

    // A remote restore works through one link, checked before the target is touched;
    // the restore command names the program as the remote host found it.
    std::unique_ptr<remote_restore::RemoteConnection> link;
    std::optional<std::string> remote_program;
    if (connection) {
        link = TRY_MAP(remote_restore::RemoteConnection::new_(*connection), link_error);
        remote_program = TRY(probe_remote_dorvane(*link));
    }

    // Every value of the recovery settings is checked before the target is touched: a
    // value that cannot be written must not fail the restore after the whole copy.
    const std::string restore_command = restore_wal::restore_command_parameter(
        wal_directory.value_or(catalog_dir), connection.has_value(), remote_program);
    files::config::ConfigOptions settings = files::config::ConfigOptions::from_pitr(pitr_target, pitr_settings);
    {
        files::config::ConfigOptions probe = settings;
        probe.append("restore_command", restore_command);
        TRY_MAP(probe.check(database_dir / files::config::DORVANE_CONF_FILE), config_error);
    }
    // The backup and its chain are judged before anything is made: a backup that
    // cannot be restored, or whose files are not those it recorded, leaves no target.
    const auto chain = TRY(checked_chain(catalog, progress, checks));
    // The timeline the copy recovers on must hold the backup: the one given, the
    // backup's own with the default target, else the server's default, the latest.
    if (writes_recovery_settings(settings, pitr_target, *chain.back())) {
        std::optional<std::string> timeline = pitr_settings.timeline;
        if (!timeline && default_target_applies(settings, pitr_target)) {
            timeline = "current";
        }
        TRY(restore_timeline::check_recovery_timeline(
            timeline, *chain.back(), wal_directory.value_or(catalog_dir) / "wal",
            TRY(restore_timeline::offline_consistent_end(catalog, *chain.back()))));
    }
    // Only a restore that writes recovery settings sends the server to the archive: a
    // copy of a stopped cluster restored without a target needs no WAL. The archive
    // of a remote restore lies on that host, out of sight.
    if (!connection && writes_recovery_settings(settings, pitr_target, *chain.back())) {
        warn_without_wal_subdirectory(wal_directory.value_or(catalog_dir));
    }
    // Tablespaces: the chain's lists merged and relocated (their links are made later).
    auto tablespaces = restore_tablespaces::merged_tablespaces(chain);
    TRY_MAP(add_tablespaces_maps(tablespaces),
            [](tablespaces::Error e) { return tablespaces_map(::errors::share(std::move(e))); });

    // What the restore writes is taken back when it fails: the target must have been
    // missing or empty to be accepted, and a partial copy is of no use. Every target,
    // the data directory and each tablespace's place, is claimed: told to the
    // supervising process before it is made (made exclusively), and held for the
    // whole run, so that a second run into it is refused. Everything is written
    // beneath what was claimed.
    auto target = TRY_MAP(claim_target(link.get(), database_dir), dir_error);
    if (tablespaces) {
        for (const tablespaces::TablespaceInfo& entry : tablespaces->tablespaces_info()) {
            // An in-place tablespace lies inside the data directory: no place of its own.
            if (const auto& location = entry.tablespace_info().tablespace_location; location && !entry.in_place()) {
                if (auto claimed = target->claim_place(tablespaces->mapped_path(*location)); !claimed) {
                    // A place in use is a relocation that cannot be made, as before any claim.
                    return std::unexpected(target->after_failure(tablespaces_map(::errors::share(
                        tablespaces::empty_dir_error(::errors::share(std::move(claimed).error()))))));
                }
            }
        }
        leftovers::hold_point("tablespaces_claimed");
    }
    leftovers::hold_point("target_claimed");
    // Run by root, what the restore makes goes to whom the copy is for as it is made.
    const auto owner = target->hand_over(catalog.catalog_dir.as_path());
    if (!owner) {
        return std::unexpected(target->after_failure(common_error(owner.error())));
    }
    auto restored = restore_into(catalog, progress, chain, std::move(settings), restore_command, tablespaces, *target);
    if (!restored) {
        return std::unexpected(target->after_failure(std::move(restored).error()));
    }
    target->finished();
    progress.finish();
    // The last line: where the copy is, whose it is, and what it needs before a server
    // starts on it; a copy left to root must first go to the server's user.
    tolmen::Args args{{"identifier", identifier}, {"path", ::errors::path_text(database_dir)}};
    const char* finished = "restore_finished_remote";
    if (*owner) {
        finished = **owner == 0 ? "restore_finished_root_owned" : "restore_finished";
        args.emplace_back("owner", fs_utils::user_name(**owner));
    }
    logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen(finished, args));
    return *restored;
}

std::expected<std::vector<const catalog::Backup*>, Error> RestoreOpt::checked_chain(
    const catalog::Catalog& catalog, const progressbar::MaybeProgressBar& progress, const TargetChecks& checks) const {
    const catalog::Identifier id(identifier);
    const catalog::Backup* requested = catalog.backup(id);
    if (requested == nullptr) {
        return std::unexpected(no_backup_found_to_restore(identifier, catalog.catalog_file_path()));
    }
    if (requested->status().type() == catalog::backup::Status::Type::Changing) {
        return std::unexpected(Error(ErrorKind::StartBackupIsNotDone,
                                     Message::keyed("backup_being_changed", {{"identifier", identifier}})));
    }
    if (!requested->status().is_done()) {
        return std::unexpected(start_backup_is_not_done(identifier));
    }
    TRY(check_against_backup(checks, pitr_target, *requested));

    TRY_MAP(directory::restore_directory::RestoreDir::new_(catalog.backup_path(id), true), dir_error);
    // A restore needs every link of the chain, down to a finished full backup.
    auto chain = TRY_MAP(catalog.complete_backups_chain(id), catalog_error);
    // Nothing in a backup directory is followed: a link, FIFO or device among a
    // backup's files stops the restore here, before anything is written to the target.
    for (const catalog::Backup* backup : chain) {
        TRY_MAP(fs_utils::check_backup_entries(catalog.backup_path(backup->identifier())), common_error);
    }
    if (!no_checksum) {
        for (const catalog::Backup* backup : chain) {
            TRY(check_backup_checksum(*backup, catalog.backup_path(backup->identifier()), progress, param.progress));
        }
    }
    return chain;
}

// The restore proper, into the claimed target.
std::expected<std::uint64_t, Error> RestoreOpt::restore_into(const catalog::Catalog& catalog,
                                                             const progressbar::MaybeProgressBar& progress,
                                                             const std::vector<const catalog::Backup*>& chain,
                                                             files::config::ConfigOptions settings,
                                                             const std::string& restore_command,
                                                             const std::optional<tablespaces::TablespacesInfo>& tablespaces,
                                                             directory::restore_target::RestoreTarget& target) {
    const catalog::Backup& requested = *chain.back();

    // The chain, full backup first; only the requested backup brings its WAL.
    std::vector<BackupRestore> restores;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const catalog::Backup& backup = *chain[i];
        restores.push_back(BackupRestore{
            .backup = backup,
            .backup_dir = catalog.backup_path(backup.identifier()),
            .requested = i + 1 == chain.size(),
            .target = target,
            .tablespaces = tablespaces,
            .progress = progress,
            .jobs = jobs,
        });
    }
    TRY(check_unpacking(restores));
    // A target swapped since it was claimed receives nothing at all.
    TRY_MAP(target.check_claims(), dir_error);
    if (tablespaces) {
        TRY_MAP(tablespaces->prepare_tablespaces(target),
                [](tablespaces::Error e) { return tablespaces_map(::errors::share(std::move(e))); });
    }
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < restores.size(); ++i) {
        if (i > 0) {
            // Nor anything more once it is swapped between two backups of the chain.
            TRY_MAP(target.check_claims(), dir_error);
            TRY(remove_earlier_label(target));
        }
        bytes += TRY(restore_backup(restores[i]));
    }
    // The links are the restore's own, at the places `-T` gave.
    TRY_MAP(tablespaces::remove_server_map(target),
            [](tablespaces::Error e) { return tablespaces_map(::errors::share(std::move(e))); });
    // The copy is private whatever the file-creation mask, as its cluster was.
    TRY_MAP(target.settle_modes(), common_error);
    warn_without_configuration(target);

    // Recovery settings, unless the backup needs no recovery and none was asked for.
    const bool use_default = default_target_applies(settings, pitr_target);
    if (writes_recovery_settings(settings, pitr_target, requested)) {
        if (use_default) {
            add_default_target(settings, requested, TRY(taken_of_standby(catalog, requested)));
        }
        settings.append("restore_command", restore_command);
        TRY(write_recovery_files(target, std::move(settings)));
    } else {
        TRY(write_included_settings(target));
    }

    // Nothing is reported restored before it would survive a power cut, on the host
    // that holds it, nor while a target it claimed stands elsewhere.
    TRY_MAP(target.check_claims(), dir_error);
    TRY_MAP(target.sync(), common_error);
    return bytes;
}

}  // namespace dorvane::subcommands::restore
