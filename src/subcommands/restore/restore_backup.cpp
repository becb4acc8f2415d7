#include "subcommands/restore/restore_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "directory/directory.hpp"
#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/files.hpp"
#include "fs_utils/fs_utils.hpp"
#include "fs_utils/pool.hpp"
#include "fs_utils/target_tree.hpp"
#include "logging/logging.hpp"
#include "subcommands/restore/restore_tablespaces.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::restore {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using files::archive_file::ArchivedBackupFile;
using files::archive_file::NotAnArchive;

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::restore";

void log_info(const char* key, const std::string& identifier) {
    if (logging::enabled(logging::Level::Info)) {
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen(key, {{"identifier", identifier}}));
    }
}

Error refused_archive(NotAnArchive refused) {
    return file_error(refused.reason == files::archive_file::ArchiveFileRefusal::IsNotAnArchiveFile
                          ? files::is_not_an_archive_file(refused.path)
                          : files::is_not_a_file(refused.path));
}

// One archive to unpack and where to.
struct Unpack {
    ArchivedBackupFile archive;
    fs::path target;
    files::archive_file::extract::AllowedLinks allowed_links;
};

// The archives of a compressed backup and where each goes; the WAL archive, which
// only the requested backup brings, is not among them.
std::expected<std::vector<Unpack>, Error> archives_of(const BackupRestore& input) {
    const std::string& id = input.backup.identifier().text();
    std::vector<Unpack> unpacks;
    auto main = TRY_MAP(
        ArchivedBackupFile::check_in(input.backup_dir, archive_functions::archive_path(input.backup_dir, id)),
        refused_archive);
    unpacks.push_back(Unpack{std::move(main), input.target, restore_tablespaces::tablespace_links(input.tablespaces)});
    // A streamed backup keeps each tablespace in an archive of its own; the unpacking
    // follows the tablespace's link into its location.
    if (input.backup.remote() && input.tablespaces) {
        for (const auto& row : input.tablespaces->tablespaces_info()) {
            const auto oid = row.tablespace_info().tablespace_location_id;
            if (!oid) {
                continue;
            }
            const fs::path archive = input.backup_dir / (id + "." + std::to_string(*oid) + ".tar.lz4");
            if (!sys::lstat(archive)) {
                continue;
            }
            auto checked = TRY_MAP(ArchivedBackupFile::check_in(input.backup_dir, archive), refused_archive);
            unpacks.push_back(
                Unpack{std::move(checked), input.target / "pg_tblspc" / std::to_string(*oid), {}});
        }
    }
    return unpacks;
}

// The WAL archive a requested backup brings, when it has one.
std::optional<ArchivedBackupFile> wal_archive_of(const BackupRestore& input) {
    if (!input.requested) {
        return std::nullopt;
    }
    auto wal = ArchivedBackupFile::check_in(input.backup_dir, input.backup_dir / "wal" / "pg_wal.tar.lz4");
    return wal ? std::optional(std::move(*wal)) : std::nullopt;
}

std::expected<std::uint64_t, Error> restore_archived(const BackupRestore& input) {
    const std::string& id = input.backup.identifier().text();
    const std::vector<Unpack> unpacks = TRY(archives_of(input));

    const archive_functions::PostUnpack post_unpack =
        input.backup.is_full() ? archive_functions::PostUnpack{} : &RestoreOpt::incremental_post_unpack;
    // A local restore writes the files of an archive on as many workers as a plain
    // copy; the one link of a remote restore takes one file at a time.
    const std::size_t workers = input.remote == nullptr ? fs_utils::worker_count(input.jobs) : 1;
    std::uint64_t bytes = 0;
    for (const Unpack& unpack : unpacks) {
        bytes += TRY_MAP(archive_functions::unarchive_files(unpack.archive, unpack.target, input.remote,
                                                            input.progress, post_unpack, unpack.allowed_links,
                                                            workers),
                         [&](auto e) { return unarchive_error(id, ::errors::share(std::move(e))); });
    }

    if (auto wal = wal_archive_of(input)) {
        // "pg_wal" belongs to the host that receives the restore.
        const fs::path wal_dir = input.target / "pg_wal";
        if (input.remote != nullptr) {
            if (auto made = input.remote->create_path(wal_dir, 0700); !made) {
                return std::unexpected(dir_error(directory::remote_error(std::move(made).error())));
            }
        } else {
            // Made in the target without following a link an earlier archive left there.
            auto tree = fs_utils::TargetTree::open(input.target);
            auto made = tree ? (*tree)->directory("pg_wal", 0750) : std::unexpected(tree.error());
            if (!made) {
                return std::unexpected(common_error(common_errors::make_dir_error(wal_dir, std::move(made).error())));
            }
        }
        bytes += TRY_MAP(archive_functions::unarchive_files(*wal, wal_dir, input.remote, input.progress, {}, {},
                                                            workers),
                         [&](auto e) { return unarchive_error(id, ::errors::share(std::move(e))); });
    }

    const fs::path label = input.backup_dir / "backup_label";
    if (sys::lstat(label)) {
        const auto file = TRY_MAP(files::File::new_(label), file_error);
        const auto copy_failed = [&](::errors::CausePtr cause) {
            return common_error(common_errors::copy_files_error(input.backup_dir, input.target, std::move(cause)));
        };
        if (input.remote != nullptr) {
            const std::uint64_t sent = TRY_MAP(input.remote->send(file.as_path(), input.target / "backup_label", 0600, false),
                                               [&](::errors::CausePtr e) {
                                                   return copy_failed(::errors::share(
                                                       fs_utils::remote_error(std::move(e))));
                                               });
            input.progress.inc(sent);
            bytes += sent;
        } else {
            // Read beneath the backup directory, written beneath the target: no link followed.
            auto source =
                TRY_MAP(fs_utils::open_backup_file_with_status(input.backup_dir, label, O_RDONLY), common_error);
            const fs::path destination = input.target / "backup_label";
            auto tree = fs_utils::TargetTree::open(input.target);
            auto copied = tree ? fs_utils::copy_file_contents(std::move(source.fd), source.status, label, **tree,
                                                              "backup_label")
                               : std::unexpected(tree.error());
            if (!copied) {
                return std::unexpected(copy_failed(::errors::share(
                    fs_utils::common_error(common_errors::copy_file_error(label, destination, copied.error())))));
            }
            input.progress.inc(*copied);
            bytes += *copied;
        }
    }
    return bytes;
}

}  // namespace

std::expected<std::uint64_t, incremental::Error> restore_incremental(
    const directory::restore_directory::RestoreDir& backup, const fs::path& target, bool include_wal,
    const progressbar::MaybeProgressBar& progress, files::RemoteTarget* remote) {
    const auto remote_failed = [](::errors::CausePtr e) { return incremental::remote_error(std::move(e)); };
    // A local target is written through the directories the tree opened, no link in it followed.
    std::unique_ptr<fs_utils::TargetTree> tree;
    if (remote == nullptr) {
        auto opened = fs_utils::TargetTree::open(target);
        if (!opened) {
            return std::unexpected(
                incremental::common_error(common_errors::make_dir_error(target, std::move(opened).error())));
        }
        tree = std::move(*opened);
    }
    std::atomic<std::uint64_t> bytes{0};
    auto walked = backup.try_parallel_walk_with([&](const walk::Item& item) -> std::expected<void, incremental::Error> {
        if (!item) {
            return std::unexpected(incremental::wd_error(::errors::share(item.error())));
        }
        const walk::Entry& entry = *item;
        const fs::path destination = target / entry.relative;
        if (entry.is_dir() && remote != nullptr) {
            TRY_MAP(remote->create_path(destination, 0700), remote_failed);
            return {};
        }
        if (entry.is_dir()) {
            if (auto made = tree->directory(entry.relative, 0700); !made) {
                return std::unexpected(
                    incremental::common_error(common_errors::make_dir_error(destination, made.error())));
            }
            return {};
        }
        // Links in a backup are not restored, as the plain copy does not restore them.
        if (!entry.is_file() || fs_utils::should_skip_file(entry.path) ||
            fs_utils::should_skip_directory(entry.relative, include_wal)) {
            return {};
        }
        if (remote != nullptr) {
            // The increment goes where the local restore would apply it, and is applied
            // there by the remote host.
            const std::uint64_t sent = TRY_MAP(remote->send(entry.path, destination, 0600, true), remote_failed);
            TRY_MAP(remote->apply_incremental_file(destination), remote_failed);
            progress.inc(sent);
            bytes.fetch_add(sent, std::memory_order_relaxed);
            return {};
        }
        // The backup's file is opened beneath the backup directory, whatever the walk saw.
        auto source = fs_utils::open_backup_file_with_status(backup.as_path(), entry.path, O_RDONLY);
        if (!source) {
            return std::unexpected(incremental::common_error(std::move(source).error()));
        }
        const std::string name = entry.relative.filename().native();
        if (name.ends_with(incremental::k_incremental_suffix)) {
            fs::path base = entry.relative;
            base.replace_filename(name.substr(0, name.size() - incremental::k_incremental_suffix.size()));
            const auto length = static_cast<std::uint64_t>(source->status.st_size);
            TRY(incremental::restore_incremental_file(std::move(source->fd), entry.path, *tree, base));
            progress.inc(length);
            bytes.fetch_add(length, std::memory_order_relaxed);
            return {};
        }
        // Each file starts going to disk as it is written; one sync at the end waits for all.
        auto copied = fs_utils::copy_file_contents(std::move(source->fd), source->status, entry.path, *tree,
                                                  entry.relative,
                                                  {.start_writeback = true, .fixed_source = true});
        if (!copied) {
            return std::unexpected(incremental::common_error(
                common_errors::copy_file_error(entry.path, destination, std::move(copied).error())));
        }
        progress.inc(*copied);
        bytes.fetch_add(*copied, std::memory_order_relaxed);
        return {};
    });
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    return bytes.load();
}

std::expected<void, Error> check_staging_space(const std::vector<BackupRestore>& chain) {
    for (const BackupRestore& input : chain) {
        if (!input.backup.is_archived()) {
            continue;
        }
        const std::string& id = input.backup.identifier().text();
        std::vector<ArchivedBackupFile> archives;
        for (Unpack& unpack : TRY(archives_of(input))) {
            archives.push_back(std::move(unpack.archive));
        }
        if (auto wal = wal_archive_of(input)) {
            archives.push_back(std::move(*wal));
        }
        for (const ArchivedBackupFile& archive : archives) {
            TRY_MAP(archive_functions::check_temporary_space(archive),
                    [&](auto e) { return unarchive_error(id, ::errors::share(std::move(e))); });
        }
    }
    return {};
}

std::expected<void, Error> check_backup_checksum(const catalog::backup::Backup& backup, const fs::path& backup_dir,
                                                 const progressbar::MaybeProgressBar& progress, bool show_progress) {
    const auto stored = backup.checksum();
    if (!stored) {
        return {};
    }
    const std::optional<std::uint64_t> length =
        show_progress ? std::optional(fs_utils::directory_size(backup_dir)) : std::nullopt;
    const std::uint64_t found = TRY_MAP(
        validate::checksum_utils::backup_checksum(backup_dir, progress, length, backup.identifier().text()),
        common_error);
    if (found != stored->value) {
        return std::unexpected(common_error(common_errors::backup_checksum_mismatch(
            backup.identifier().text(), stored->to_string(), std::to_string(found))));
    }
    return {};
}

std::expected<std::uint64_t, Error> restore_backup(const BackupRestore& input) {
    const std::string& id = input.backup.identifier().text();
    // The one link of a remote restore serves one request at a time.
    const auto dir = TRY_MAP(directory::restore_directory::RestoreDir::new_(input.backup_dir, input.remote == nullptr),
                             dir_error);
    input.progress.start_phase(tolmen::Tolmen::tolmen("progress_restore", {{"identifier", id}}),
                               input.backup.size().bytes());

    if (input.backup.is_full()) {
        log_info("restoring_files_from_full_backup_msg", id);
    } else {
        log_info("restoring_files_from_inc_backup_msg", id);
        if (logging::enabled(logging::Level::Info)) {
            logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("inc_restore_wait_msg"));
        }
    }

    if (input.backup.is_archived()) {
        return restore_archived(input);
    }
    if (input.backup.is_full()) {
        // Each file goes to disk while the others are copied; the restore syncs the
        // whole tree before it reports success.
        auto parameters = fs_utils::CopyParameters::new_(input.jobs, input.requested);
        parameters.sync_files = true;
        return TRY_MAP(
            fs_utils::copy_files_from_backup(fs_utils::CopyableObject::new_(input.backup_dir, input.target),
                                             parameters, input.progress, input.requested, dir.parallel(),
                                             input.remote),
            [&](auto e) {
                return common_error(
                    common_errors::copy_files_error(input.backup_dir, input.target, ::errors::share(std::move(e))));
            });
    }
    return TRY_MAP(restore_incremental(dir, input.target, input.requested, input.progress, input.remote),
                   [&](auto e) { return incremental_restore_error(id, ::errors::share(std::move(e))); });
}

}  // namespace dorvane::subcommands::restore
