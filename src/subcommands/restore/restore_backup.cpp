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
namespace restore_target = directory::restore_target;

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

// One archive to unpack and where to, below the data directory.
struct Unpack {
    ArchivedBackupFile archive;
    fs::path relative;
};

// The archives of a compressed backup and where each goes; the WAL archive, which
// only the requested backup brings, is not among them.
std::expected<std::vector<Unpack>, Error> archives_of(const BackupRestore& input) {
    const std::string& id = input.backup.identifier().text();
    std::vector<Unpack> unpacks;
    auto main = TRY_MAP(
        ArchivedBackupFile::check_in(input.backup_dir, archive_functions::archive_path(input.backup_dir, id)),
        refused_archive);
    unpacks.push_back(Unpack{std::move(main), {}});
    // A streamed backup keeps each tablespace in an archive of its own; it goes below
    // the tablespace's link, into its place.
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
            unpacks.push_back(Unpack{std::move(checked), fs::path("pg_tblspc") / std::to_string(*oid)});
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

// Unpacks one archive below `relative` of the target; with `increments` each
// increment unpacked is applied at once.
std::expected<std::uint64_t, archive_functions::Error> unpack_into(const BackupRestore& input,
                                                                   const ArchivedBackupFile& archive,
                                                                   const fs::path& relative, bool increments,
                                                                   std::size_t workers) {
    archive_functions::AfterEntry after;
    if (increments) {
        after = [&](const fs::path& entry) -> std::expected<void, archive_functions::Error> {
            // Only an increment is applied; every other entry stays as it was unpacked.
            if (!entry.filename().native().ends_with(incremental::k_incremental_suffix)) {
                return {};
            }
            if (auto applied = input.target.apply_increment(relative / entry); !applied) {
                return std::unexpected(
                    archive_functions::incremental_restore_error(::errors::share(std::move(applied).error())));
            }
            return {};
        };
    }
    // An entry applied as soon as it is written is written by the reading thread.
    const std::size_t writers = increments ? 1 : workers;
    const archive_functions::OpenSink open_sink = [&] {
        return input.target.unpacker(relative, archive.as_path(), writers);
    };
    return archive_functions::unarchive_files(archive, input.progress, open_sink, after, writers);
}

std::expected<std::uint64_t, Error> restore_archived(const BackupRestore& input) {
    const std::string& id = input.backup.identifier().text();
    const std::vector<Unpack> unpacks = TRY(archives_of(input));
    const auto unpack_failed = [&](auto e) { return unarchive_error(id, ::errors::share(std::move(e))); };

    // The files of an archive are written on as many workers as a plain copy, where
    // the target takes several at once.
    const std::size_t workers = input.target.parallel() ? fs_utils::worker_count(input.jobs) : 1;
    std::uint64_t bytes = 0;
    for (const Unpack& unpack : unpacks) {
        bytes += TRY_MAP(unpack_into(input, unpack.archive, unpack.relative, !input.backup.is_full(), workers),
                         unpack_failed);
    }

    if (auto wal = wal_archive_of(input)) {
        // Made in the target without following a link an earlier archive left there.
        TRY_MAP(input.target.make_directory("pg_wal", 0700), common_error);
        bytes += TRY_MAP(unpack_into(input, *wal, "pg_wal", false, workers), unpack_failed);
    }

    const fs::path label = input.backup_dir / "backup_label";
    if (sys::lstat(label)) {
        const auto file = TRY_MAP(files::File::new_(label), file_error);
        // Read beneath the backup directory, written beneath the target: no link followed.
        auto source =
            TRY_MAP(fs_utils::open_backup_file_with_status(input.backup_dir, file.as_path(), O_RDONLY), common_error);
        auto copied = input.target.copy_file({std::move(source.fd), source.status, label}, "backup_label");
        if (!copied) {
            return std::unexpected(common_error(common_errors::copy_files_error(
                input.backup_dir, input.target.root(),
                ::errors::share(fs_utils::common_error(std::move(copied).error())))));
        }
        input.progress.inc(*copied);
        bytes += *copied;
    }
    return bytes;
}

}  // namespace

std::expected<std::uint64_t, incremental::Error> restore_incremental(
    const directory::restore_directory::RestoreDir& backup, directory::restore_target::RestoreTarget& target,
    bool include_wal, const progressbar::MaybeProgressBar& progress) {
    std::atomic<std::uint64_t> bytes{0};
    auto walked = backup.try_parallel_walk_with([&](const walk::Item& item) -> std::expected<void, incremental::Error> {
        if (!item) {
            return std::unexpected(incremental::wd_error(::errors::share(item.error())));
        }
        const walk::Entry& entry = *item;
        if (entry.is_dir()) {
            TRY_MAP(target.make_directory(entry.relative, 0700), incremental::common_error);
            return {};
        }
        // Links in a backup are not restored, as the plain copy does not restore them.
        if (!entry.is_file() || fs_utils::should_skip_file(entry.path) ||
            fs_utils::should_skip_directory(entry.relative, include_wal)) {
            return {};
        }
        // The backup's file is opened beneath the backup directory, whatever the walk saw.
        auto source = fs_utils::open_backup_file_with_status(backup.as_path(), entry.path, O_RDONLY);
        if (!source) {
            return std::unexpected(incremental::common_error(std::move(source).error()));
        }
        const auto length = static_cast<std::uint64_t>(source->status.st_size);
        restore_target::SourceFile file{std::move(source->fd), source->status, entry.path};
        if (entry.relative.filename().native().ends_with(incremental::k_incremental_suffix)) {
            TRY(target.restore_increment(std::move(file), entry.relative));
            progress.inc(length);
            bytes.fetch_add(length, std::memory_order_relaxed);
            return {};
        }
        // Each file starts going to disk as it is written; one sync at the end waits for all.
        const std::uint64_t copied = TRY_MAP(target.copy_file(std::move(file), entry.relative), incremental::common_error);
        progress.inc(copied);
        bytes.fetch_add(copied, std::memory_order_relaxed);
        return {};
    });
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    return bytes.load();
}

std::expected<void, Error> check_unpacking(const std::vector<BackupRestore>& chain) {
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
        std::vector<const ArchivedBackupFile*> listed;
        for (const ArchivedBackupFile& archive : archives) {
            listed.push_back(&archive);
        }
        TRY_MAP(input.target.check_unpacking(listed),
                [&](auto e) { return unarchive_error(id, ::errors::share(std::move(e))); });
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
    // A target that takes one file at a time is filled by one walker.
    const auto dir = TRY_MAP(directory::restore_directory::RestoreDir::new_(input.backup_dir, input.target.parallel()),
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
        return TRY_MAP(fs_utils::copy_files_from_backup(input.backup_dir, input.target, parameters, input.progress,
                                                        input.requested, dir.parallel()),
                       [&](auto e) {
                           return common_error(common_errors::copy_files_error(input.backup_dir, input.target.root(),
                                                                               ::errors::share(std::move(e))));
                       });
    }
    return TRY_MAP(restore_incremental(dir, input.target, input.requested, input.progress),
                   [&](auto e) { return incremental_restore_error(id, ::errors::share(std::move(e))); });
}

}  // namespace dorvane::subcommands::restore
