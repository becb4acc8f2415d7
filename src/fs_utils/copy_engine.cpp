#include "fs_utils/copy_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "directory/directory.hpp"
#include "directory/restore_target.hpp"
#include "errors/try.hpp"
#include "fs_utils/backup_entries.hpp"
#include "files/files.hpp"
#include "fs_utils/file_copy.hpp"
#include "fs_utils/pool.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/target_tree.hpp"
#include "fs_utils/unreachable.hpp"
#include "fs_utils/walks.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "sys/file_owner.hpp"
#include "tolmen/tolmen.hpp"
#include "walk/parallel.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "dorvane::fs_utils";

// Paths are kept relative to the roots, as text: a run may plan a hundred thousand
// files, and a path object keeps every one of its names apart.
struct PlannedDir {
    std::string relative;
    mode_t mode;
};

struct PlannedFile {
    std::string relative;
    std::uint64_t size;
};

// Everything a run copies, in walk order: directories before their contents.
struct Plan {
    std::vector<PlannedDir> dirs;
    std::vector<PlannedFile> files;
};

// Whether the archive could not open a file (or read its status): it then wrote
// nothing of the entry.
bool opening_failed(const files::archive_file::archive_functions::Error& error) {
    const auto* common = dynamic_cast<const common_errors::Error*>(error.cause());
    return error.kind() == files::archive_file::archive_functions::ErrorKind::CommonError && common != nullptr &&
           (common->kind() == common_errors::Kind::OpenFileError ||
            common->kind() == common_errors::Kind::MetadataError);
}

// The entries a walk of the source enters: nothing below a skipped directory, and in
// "pg_tblspc" only the listed tablespaces, when there is a list. A tablespace link
// made after the backup's start is not followed: its files would land in the backup as
// a plain directory that no record names, where WAL replay must make the tablespace.
// The backup says so once its copy is over, whichever way it copied. With `roots` (the
// longer of the source's and the target's root, in bytes), a copy into a backup, nor an
// entry whose path below either would be longer than the system takes: it is named in
// a warning and passed over with everything below it, as the server's base backup
// passes over what it cannot copy.
std::function<bool(const fs::path&)> walked_entries(bool include_wal, const std::vector<std::string>* tablespaces,
                                                    const fs::path& source, std::optional<std::size_t> roots) {
    return [include_wal, tablespaces, source, roots](const fs::path& relative) {
        if (tablespaces != nullptr && is_unlisted_tablespace(relative, *tablespaces)) {
            return false;
        }
        if (should_skip_subdirectory(relative, include_wal)) {
            return false;
        }
        if (roots && *roots + 1 + relative.native().size() >= PATH_MAX) {
            if (logging::enabled(logging::Level::Warn)) {
                logging::warn(k_log_target, "{}",
                              tolmen::Tolmen::tolmen("path_too_long_skipped",
                                                     {{"path", errors::path_text(source / relative)}}));
            }
            return false;
        }
        return true;
    };
}

// A directory of a data directory where the server keeps relation files that the
// server never reads (one inside a database directory, say) is copied as it stands,
// and named: what it holds is no part of the cluster.
void warn_if_unread(const walk::Entry& entry) {
    if (is_unread_directory(entry.relative) && logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("unread_directory_copied", {{"path", errors::path_text(entry.path)}}));
    }
}

// Lists the source: directories with their modes, and the files the skip rules leave
// in with their lengths. Sockets, FIFOs and devices are not copied, nor are links that
// the walk does not follow. The lengths only order the work of several workers: with
// one, a file is not inspected before its copy opens it.
std::expected<Plan, Error> plan_copy(const fs::path& root, Links links, bool include_wal,
                                     const std::vector<std::string>* tablespaces = nullptr,
                                     const fs::path& target = {}) {
    const bool lengths = walk::current_workers() > 1;
    struct ::stat root_status {};
    if (::stat(root.c_str(), &root_status) != 0) {
        return std::unexpected(not_found(root, errors::IoError(errno, root)));
    }
    if (!S_ISDIR(root_status.st_mode)) {
        return std::unexpected(not_found(root, errors::IoError(ENOTDIR, root)));
    }
    Plan plan;
    const bool followed = links == Links::Followed;
    walk::Walker walker(
        root, walk::Options{.follow_links = followed,
                            .keep = walked_entries(include_wal, tablespaces, root,
                                                   followed ? std::optional(std::max(root.native().size(),
                                                                                     target.native().size()))
                                                            : std::nullopt)});
    walk::skip_start(walker);
    while (auto item = walker.next()) {
        if (!*item) {
            const walk::WalkError& error = (*item).error();
            if (followed ? passed_over(error, root, include_wal, true) : vanished(error.path())) {
                continue;
            }
            return std::unexpected(followed ? walk_failure(std::move(*item).error(), root)
                                            : wd_error(std::move(*item).error()));
        }
        walk::Entry& entry = **item;
        if (is_temporary(entry.relative)) {
            continue;
        }
        if (entry.is_dir()) {
            if (followed) {
                warn_if_unread(entry);
            }
            struct ::stat st {};
            if (::stat(entry.path.c_str(), &st) != 0) {
                if (vanished(entry.path)) {
                    continue;
                }
                return std::unexpected(
                    common_error(common_errors::metadata_error(entry.path, errors::IoError(errno, entry.path))));
            }
            plan.dirs.push_back(PlannedDir{entry.relative.native(), st.st_mode});
        } else if (entry.is_file()) {
            if (should_skip_file(entry.path) || should_skip_directory(entry.relative, include_wal)) {
                continue;
            }
            if (!lengths) {
                plan.files.push_back(PlannedFile{entry.relative.native(), 0});
                continue;
            }
            struct ::stat st {};
            if (::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                if (vanished(entry.path)) {
                    continue;
                }
                return std::unexpected(not_a_file(entry.path));
            }
            plan.files.push_back(
                PlannedFile{entry.relative.native(), static_cast<std::uint64_t>(st.st_size)});
        }
    }
    return plan;
}

// Copies one planned file to the same relative path below the target; returns the
// bytes it copied and has advanced the bar. With `written` the copy is hashed and
// recorded there; with it or `sync` the copy's writing to disk is started at once.
std::expected<std::uint64_t, Error> copy_whole(const PlannedFile& file, const fs::path& source_root,
                                               const fs::path& target, const progressbar::MaybeProgressBar& progress,
                                               WrittenFiles* written, bool sync, TargetTree& tree,
                                               const PageChecks* checks) {
    const fs::path source = source_root / file.relative;
    const fs::path destination = target / file.relative;
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("copying_file_msg", {{"file_path", errors::path_text(source)}}));
    }
    // A failed write names the file written and its file system, not the source: a
    // full disk is the target's.
    const auto copy_failed = [&](const errors::IoError& e) {
        if (e.path() == destination) {
            return common_error(common_errors::file_system_write_error(destination, e));
        }
        return common_error(common_errors::copy_file_error(source, destination, e));
    };
    std::uint64_t bytes = 0;
    if (written != nullptr) {
        const std::shared_ptr<FilePages> pages = checks != nullptr ? checks->open(file.relative) : nullptr;
        auto copied = copy_file_hashed(source, tree, file.relative, pages.get());
        if (!copied) {
            if (vanished(source)) {
                return 0;
            }
            return std::unexpected(copy_failed(copied.error()));
        }
        written->add(file.relative, copied->digest);
        bytes = copied->bytes;
    } else {
        auto copied = copy_file_contents(source, tree, file.relative, {.start_writeback = sync});
        if (!copied) {
            if (vanished(source)) {
                return 0;
            }
            return std::unexpected(copy_failed(copied.error()));
        }
        bytes = *copied;
    }
    progress.inc(bytes);
    return bytes;
}

// Where a plan makes its directories: `make(relative)` makes one (owner-only), and
// `set_mode(relative, mode)` gives it its mode once its files are in.
template <class Make, class SetMode>
struct PlanDirs {
    Make make;
    SetMode set_mode;
};

// Makes the directories (owner-only until their files are in), copies the files on
// the workers of the current arena, largest first, with `copy_one`, then sets each
// directory's mode, deepest first so that a directory without search permission is
// changed last. The directories are made and changed through `dirs`, without
// following a link in the target.
template <class Dirs, class CopyOne>
std::expected<std::uint64_t, Error> run_plan(Plan plan, const fs::path& source, Dirs&& dirs, CopyOne&& copy_one) {
    const bool debug = logging::enabled(logging::Level::Debug);
    for (const PlannedDir& dir : plan.dirs) {
        if (debug) {
            logging::debug(k_log_target, "{}",
                           tolmen::Tolmen::tolmen("creating_directory_msg",
                                                  {{"directory_path", errors::path_text(source / dir.relative)}}));
        }
        TRY(dirs.make(dir.relative));
    }
    // Tests swap a directory made here for a link at this moment.
    leftovers::hold_point("directories_made");

    std::stable_sort(plan.files.begin(), plan.files.end(),
                     [](const PlannedFile& a, const PlannedFile& b) { return a.size > b.size; });
    std::atomic<std::uint64_t> copied{0};
    walk::Elements<PlannedFile> queue(plan.files);
    auto walked = walk::for_each(
        queue,
        [&](const PlannedFile* file) -> std::expected<void, Error> {
            auto bytes = copy_one(*file);
            if (!bytes) {
                return std::unexpected(std::move(bytes).error());
            }
            copied.fetch_add(*bytes, std::memory_order_relaxed);
            return {};
        },
        walk::Mode::Parallel);
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }

    for (auto dir = plan.dirs.rbegin(); dir != plan.dirs.rend(); ++dir) {
        TRY(dirs.set_mode(dir->relative, dir->mode & 07777));
    }
    return copied.load();
}

// The directories of a new backup, made through its tree.
auto tree_dirs(TargetTree& tree, const fs::path& target) {
    auto make = [&tree, &target](const std::string& relative) -> std::expected<void, Error> {
        if (auto made = tree.directory(relative, 0700); !made) {
            return std::unexpected(common_error(common_errors::make_dir_error(target / relative, made.error())));
        }
        return {};
    };
    auto set_mode = [&tree, &target](const std::string& relative, mode_t mode) -> std::expected<void, Error> {
        const fs::path destination = target / relative;
        sys::Result<void> changed;
        if (auto opened = tree.directory(relative); !opened) {
            changed = std::unexpected(opened.error());
        } else {
            changed = sys::fchmod(opened->get(), tree.dir_mode(mode), destination);
        }
        if (!changed) {
            return std::unexpected(common_error(common_errors::permission_set_error(destination, changed.error())));
        }
        return {};
    };
    return PlanDirs<decltype(make), decltype(set_mode)>{make, set_mode};
}

// The door into the new backup: the caller's tree, or the target opened as one; one
// opened here is kept in `opened`.
std::expected<TargetTree*, Error> tree_of(const CopyableObject& copyable, std::unique_ptr<TargetTree>& opened) {
    if (copyable.tree != nullptr) {
        return copyable.tree;
    }
    auto made = TargetTree::open_new(copyable.target);
    if (!made) {
        return std::unexpected(common_error(common_errors::make_dir_error(copyable.target, made.error())));
    }
    opened = std::move(*made);
    return opened.get();
}

std::expected<std::uint64_t, Error> copy_tree(const CopyableObject& copyable, bool include_wal,
                                              const progressbar::MaybeProgressBar& progress, bool sync,
                                              WrittenFiles* written = nullptr,
                                              const std::vector<std::string>* tablespaces = nullptr,
                                              const PageChecks* checks = nullptr) {
    auto plan = plan_copy(copyable.source, Links::Followed, include_wal, tablespaces, copyable.target);
    if (!plan) {
        return std::unexpected(std::move(plan).error());
    }
    std::unique_ptr<TargetTree> opened;
    TargetTree* tree = TRY(tree_of(copyable, opened));
    return run_plan(std::move(*plan), copyable.source, tree_dirs(*tree, copyable.target), [&](const PlannedFile& file) {
        return copy_whole(file, copyable.source, copyable.target, progress, written, sync, *tree, checks);
    });
}

// Every planned file goes through the incremental copy, which decides between an
// increment and a whole copy. Files are placed below the data directory as root, so a
// tablespace file keeps its place below pg_tblspc/<oid> as in a plain backup.
std::expected<std::uint64_t, Error> copy_incremental(const CopyableObject& copyable,
                                                     const incremental::IncrementalBackupsInfo& chain,
                                                     bool include_wal, const progressbar::MaybeProgressBar& progress,
                                                     const incremental::bitmap::PageMaps* page_maps,
                                                     const std::vector<std::string>* tablespaces) {
    auto plan = plan_copy(copyable.source, Links::Followed, include_wal, tablespaces, copyable.target);
    if (!plan) {
        return std::unexpected(std::move(plan).error());
    }
    std::optional<incremental::bitmap::ArchiveIndex> archive_index;
    if (copyable.archive_info) {
        archive_index.emplace(incremental::bitmap::ArchiveIndex::of(*copyable.archive_info));
    }
    std::unique_ptr<TargetTree> opened;
    TargetTree* tree = TRY(tree_of(copyable, opened));
    const auto root = directory::Directory::new_stub(copyable.source);
    return run_plan(std::move(*plan), copyable.source, tree_dirs(*tree, copyable.target),
                    [&](const PlannedFile& planned) -> std::expected<std::uint64_t, Error> {
                        const fs::path source = copyable.source / planned.relative;
                        auto file = files::File::new_(source);
                        if (!file) {
                            if (vanished(source)) {
                                return 0;
                            }
                            return std::unexpected(file_error(errors::share(std::move(file).error())));
                        }
                        const auto locations = chain.file_locations(fs::path(planned.relative).parent_path());
                        auto copied = incremental::make_incremental_copy(
                            *file, root, *tree, progress, locations, page_maps,
                            archive_index ? &*archive_index : nullptr);
                        if (!copied) {
                            if (vanished(source)) {
                                return 0;
                            }
                            return std::unexpected(
                                incremental_copy_error(source, errors::share(std::move(copied).error())));
                        }
                        return *copied;
                    });
}

// Appends the data directory to the archive in walk order (links followed), its
// control file last, then finishes it. A copy of a standby is consistent at the
// minimum recovery point its control file names, which must therefore be read after
// every page it covers (the server's own base backup sends it last too).
std::expected<std::uint64_t, Error> copy_into_archive(files::archive_file::archive_functions::ArchiveObject archive,
                                                      const fs::path& source, bool include_wal,
                                                      const progressbar::MaybeProgressBar& progress,
                                                      WrittenFiles* written,
                                                      const std::vector<std::string>* tablespaces,
                                                      const PageChecks* checks) {
    // The archive holds names of any length: only the source's limit counts.
    walk::Walker walker(source, walk::Options{.follow_links = true,
                                              .keep = walked_entries(include_wal, tablespaces, source,
                                                                     std::optional(source.native().size()))});
    walk::skip_start(walker);
    const fs::path control_file = fs::path("global") / "pg_control";
    std::optional<fs::path> control_path;
    while (auto item = walker.next()) {
        if (!*item) {
            if (passed_over((*item).error(), source, include_wal, true)) {
                continue;
            }
            return std::unexpected(walk_failure(std::move(*item).error(), source));
        }
        const walk::Entry& entry = **item;
        if (is_temporary(entry.relative)) {
            continue;
        }
        if (entry.is_file() && entry.relative == control_file) {
            control_path = entry.path;
            continue;
        }
        if (entry.is_dir()) {
            warn_if_unread(entry);
            if (auto appended = archive.archive_dir(entry.path); !appended) {
                return std::unexpected(archive_error(errors::share(std::move(appended).error())));
            }
        } else if (entry.is_file()) {
            if (should_skip_file(entry.path) || should_skip_directory(entry.relative, include_wal)) {
                continue;
            }
            if (auto appended =
                    archive.archive_file(entry.path, progress, checks != nullptr ? checks->open(entry.relative) : nullptr);
                !appended) {
                // Only a file gone before it was opened: nothing of it is in the archive.
                if (opening_failed(appended.error()) && vanished(entry.path)) {
                    continue;
                }
                return std::unexpected(archive_error(errors::share(std::move(appended).error())));
            }
        }
    }
    if (control_path) {
        if (auto appended = archive.archive_file(*control_path, progress); !appended) {
            return std::unexpected(archive_error(errors::share(std::move(appended).error())));
        }
    }
    const std::string name = archive.archive_path().filename().native();
    std::uint64_t digest = 0;
    if (auto finished = files::archive_file::archive_functions::ArchiveObject::finish(std::move(archive), &digest);
        !finished) {
        return std::unexpected(archive_error(errors::share(std::move(finished).error())));
    }
    if (written != nullptr) {
        written->add(name, digest);
    }
    return 0;
}

}  // namespace

std::expected<std::uint64_t, Error> copy_files_to_backup(BackupType engine, const CopyParameters& parameters,
                                                         const progressbar::MaybeProgressBar& progress, bool parallel,
                                                         const incremental::bitmap::PageMaps* page_maps,
                                                         WrittenFiles* written) {
    const std::vector<std::string>* tablespaces = parameters.tablespaces ? &*parameters.tablespaces : nullptr;
    const PageChecks* checks = parameters.page_checks ? &*parameters.page_checks : nullptr;
    if (auto* archive = std::get_if<ArchiveCopy>(&engine.kind)) {
        // One archive is written by one worker: the calling thread, in walk order.
        return copy_into_archive(std::move(archive->archive), archive->source, parameters.include_wal, progress,
                                 written, tablespaces, checks);
    }
    const CopyableObject& copyable = std::get<CopyableObject>(engine.kind);
    const std::size_t workers = parallel ? worker_count(parameters.jobs) : 1;
    return run_in_pool(workers, [&]() -> std::expected<std::uint64_t, Error> {
        if (copyable.incremental_info) {
            return copy_incremental(copyable, *copyable.incremental_info, parameters.include_wal, progress, page_maps,
                                    tablespaces);
        }
        return copy_tree(copyable, parameters.include_wal, progress, parameters.sync_files, written, tablespaces,
                         checks);
    });
}

std::expected<std::uint64_t, Error> copy_files_from_backup(const fs::path& source,
                                                           directory::restore_target::RestoreTarget& target,
                                                           const CopyParameters& parameters,
                                                           const progressbar::MaybeProgressBar& progress,
                                                           bool include_wal, bool parallel) {
    const auto written_failed = [](common_errors::Error e) { return common_error(std::move(e)); };
    auto dirs = PlanDirs{[&](const std::string& relative) -> std::expected<void, Error> {
                             TRY_MAP(target.make_directory(relative, 0700), written_failed);
                             return {};
                         },
                         [&](const std::string& relative, mode_t mode) -> std::expected<void, Error> {
                             TRY_MAP(target.set_mode(relative, mode), written_failed);
                             return {};
                         }};
    // Nothing in a backup is trusted: no link in it is followed, and each file is
    // opened beneath the backup directory.
    const auto copy_one = [&](const PlannedFile& file) -> std::expected<std::uint64_t, Error> {
        const fs::path path = source / file.relative;
        if (logging::enabled(logging::Level::Debug)) {
            logging::debug(k_log_target, "{}",
                           tolmen::Tolmen::tolmen("copying_file_msg", {{"file_path", errors::path_text(path)}}));
        }
        auto opened = TRY_MAP(open_backup_file_with_status(source, path, O_RDONLY), written_failed);
        const std::uint64_t bytes = TRY_MAP(
            target.copy_file({std::move(opened.fd), opened.status, path}, file.relative), written_failed);
        progress.inc(bytes);
        return bytes;
    };
    const std::size_t workers = parallel && target.parallel() ? worker_count(parameters.jobs) : 1;
    return run_in_pool(workers, [&]() -> std::expected<std::uint64_t, Error> {
        auto plan = plan_copy(source, Links::NotFollowed, include_wal);
        if (!plan) {
            return std::unexpected(std::move(plan).error());
        }
        return run_plan(std::move(*plan), source, dirs, copy_one);
    });
}

}  // namespace dorvane::fs_utils
