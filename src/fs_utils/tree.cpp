/*
 * Lists, measures, links and deletes directory trees, mostly by handing a lambda to
 * `walk::for_each`, which returns the first error the lambda gives. The two size functions run on
 * parallel workers that share an atomic counter; listing and deletion run sequentially, since one
 * fills a plain vector and the other needs contents to come before their directory. The walker
 * hands its errors over as items, and they become failures only where a lambda returns them:
 * `directory_size` therefore succeeds on a tree whose unreadable parts make `counted_size` fail.
 */
#include "fs_utils/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "fs_utils/skip_rules.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"
#include "walk/parallel.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "dorvane::fs_utils";
// Deletion messages go out under the remove subcommand's target, the link replacement under this
// layer's own.
constexpr const char* k_remove_log_target = "dorvane::subcommands::remove";

using Nothing = std::expected<void, common_errors::Error>;

}  // namespace

std::expected<std::vector<std::string>, common_errors::Error> directory_names(const fs::path& root, bool sort) {
    std::vector<std::string> list;
    walk::Walker walker(root, walk::Options{.max_depth = 1});
    // Drops the item of `root` itself, also when that item is an error, which is why a missing
    // root ends as an empty list.
    walk::skip_start(walker);
    auto walked = walk::for_each(
        walker,
        [&](const walk::Item& item) -> Nothing {
            if (!item) {
                return std::unexpected(common_wd_error(item.error()));
            }
            // The vector has no lock, so this holds only while the walk stays `Sequential`.
            list.push_back(errors::path_text(item->relative));
            return {};
        },
        walk::Mode::Sequential);
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    if (sort) {
        std::stable_sort(list.begin(), list.end());
    }
    return list;
}

std::expected<bool, common_errors::Error> is_valid_backup_directory(const fs::path& root) {
    auto list = directory_names(root, false);
    if (!list) {
        return std::unexpected(std::move(list).error());
    }
    // Compares whole names, so "base.old" does not count as "base". The search is linear, hence
    // the unsorted listing.
    auto has = [&](std::string_view name) { return std::find(list->begin(), list->end(), name) != list->end(); };
    return (has("global") && has("base") && has("pg_tblspc")) || is_archived_backup(*list);
}

std::uint64_t directory_size(const fs::path& root) {
    std::atomic<std::uint64_t> total{0};
    walk::Walker walker(root);
    (void)walk::for_each(
        walker,
        [&](const walk::Item& item) -> Nothing {
            // Error items fall through to the success below, so one unreadable entry does not end
            // the walk. Using `lstat` gives a link its own length, not its target's.
            if (item && (item->is_file() || item->is_symlink())) {
                struct ::stat st {};
                if (::lstat(item->path.c_str(), &st) == 0) {
                    total.fetch_add(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
                }
            }
            return {};
        },
        walk::Mode::Parallel);
    return total.load();
}

std::expected<std::uint64_t, Error> counted_size(const fs::path& root, Links links, bool include_wal) {
    std::atomic<std::uint64_t> total{0};
    const bool follow = links == Links::Followed;
    auto walked = try_parallel_walk_with(
        root, links, walk::Mode::Parallel, [&](const walk::Item& item) -> std::expected<void, Error> {
            if (!item) {
                return std::unexpected(wd_error(item.error()));
            }
            if (item->is_dir()) {
                return {};
            }
            struct ::stat target {};
            // This `stat` goes through links whatever `links` says, so a link to a regular file is
            // put to the skip rules too.
            const bool names_regular_file = ::stat(item->path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
            // Listed as a regular file but no longer one: it was removed or replaced after the
            // listing.
            if (item->is_file() && !names_regular_file) {
                return std::unexpected(not_a_file(item->path));
            }
            if (names_regular_file &&
                (should_skip_file(item->path) || should_skip_directory(item->relative, include_wal))) {
                return {};
            }
            struct ::stat st {};
            // When links are not followed, a link to a large file adds the length of its target
            // text: 7 bytes for "/data/x".
            const int rc = follow ? ::stat(item->path.c_str(), &st) : ::lstat(item->path.c_str(), &st);
            if (rc == 0) {
                total.fetch_add(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
            }
            return {};
        });
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    return total.load();
}

std::expected<void, common_errors::Error> create_symlink_force(const fs::path& target, const fs::path& link) {
    struct ::stat st {};
    // `lstat` also sees a dangling link; `stat` would report nothing there, and the `symlink`
    // below would then fail because the name is taken.
    if (::lstat(link.c_str(), &st) == 0) {
        if (logging::enabled(logging::Level::Trace)) {
            logging::log(logging::Level::Trace, k_log_target,
                         tolmen::Tolmen::tolmen("removing_incorrect_symlink", {{"path", errors::path_text(link)}}));
        }
        // The status is that of the entry itself, so a link to a directory goes to `unlink` and
        // the directory behind it keeps its contents.
        if (S_ISDIR(st.st_mode)) {
            std::error_code ec;
            fs::remove_all(link, ec);
            if (ec) {
                return std::unexpected(common_errors::remove_file(link, errors::IoError(ec.value(), link)));
            }
        } else if (auto removed = sys::unlink(link); !removed) {
            return std::unexpected(common_errors::remove_file(link, removed.error()));
        }
    }
    // A failure here does not bring back what was removed above.
    if (auto made = sys::symlink(target, link); !made) {
        return std::unexpected(common_errors::create_symlink_failed(link, target, made.error()));
    }
    return {};
}

std::expected<void, RemoveTreeError> remove_tree(const fs::path& root, const progressbar::MaybeProgressBar& progress,
                                                 std::atomic<std::uint64_t>& removed_bytes) {
    // With `contents_first` a directory comes after what was listed in it, so `rmdir` finds it
    // empty. A `root` that is a link comes as a link and is unlinked below.
    walk::Walker walker(root, walk::Options{.follow_root_links = false, .contents_first = true});
    return walk::for_each(
        walker,
        [&](const walk::Item& item) -> std::expected<void, RemoveTreeError> {
            if (!item) {
                return std::unexpected(remove_wd_error(item.error()));
            }
            const fs::path& path = item->path;
            if (item->is_dir()) {
                if (logging::enabled(logging::Level::Debug)) {
                    logging::debug(k_remove_log_target, "{}",
                                   tolmen::Tolmen::tolmen("removing_directory_msg",
                                                          {{"directory_path", errors::path_text(path)}}));
                }
                // rmdir, not a recursive removal: whatever appeared inside since the
                // directory was listed must not vanish unseen, and must fail the walk.
                if (auto removed = sys::rmdir(path); !removed) {
                    return std::unexpected(remove_dir_error(path, removed.error()));
                }
                return {};
            }
            if (logging::enabled(logging::Level::Debug)) {
                logging::debug(k_remove_log_target, "{}",
                               tolmen::Tolmen::tolmen("removing_file_msg", {{"file_path", errors::path_text(path)}}));
            }
            // Must precede the `unlink`: afterwards the path no longer leads to the length.
            auto st = sys::lstat(path);
            if (!st) {
                return std::unexpected(remove_common_error(common_errors::metadata_error(path, st.error())));
            }
            if (auto removed = sys::unlink(path); !removed) {
                return std::unexpected(remove_common_error(common_errors::remove_file(path, removed.error())));
            }
            // Counted after the `unlink` has succeeded, so an entry that stayed in place is in
            // neither the bar nor the total.
            const auto length = static_cast<std::uint64_t>(st->st_size);
            progress.inc(length);
            removed_bytes.fetch_add(length, std::memory_order_relaxed);
            return {};
        },
        walk::Mode::Sequential);
}

}  // namespace dorvane::fs_utils
