/*
 * Checks, flushes and checksums a backup directory, passing failures back as
 * `common_errors::Error`. The checksum comes from a parallel walk that collects one digest per
 * entry, taking those the copy already computed and reading only the remaining files. The flush
 * follows the walk, so a refused entry or a failed read ends the work before anything is synced,
 * and a checksum is returned only for a tree that was synced.
 */
#include "subcommands/backup/backup_sync.hpp"

#include <mutex>
#include <vector>

#include "errors/try.hpp"
#include "fs_utils/backup_entries.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/sync_tree.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "walk/parallel.hpp"

namespace dorvane::subcommands::backup::backup_sync {

namespace fs = std::filesystem;
namespace checksum_utils = validate::checksum_utils;

std::expected<void, common_errors::Error> check_backup_dir(const fs_utils::TargetTree& tree) {
    if (auto checked = tree.check_directories(); !checked) {
        return std::unexpected(common_errors::backup_directory_moved(tree.root(), std::move(checked).error()));
    }
    return {};
}

std::expected<void, common_errors::Error> sync_backup_dir(const fs::path& dir) {
    return fs_utils::sync_tree(dir);
}

std::expected<std::uint64_t, common_errors::Error> finish_backup_dir(const fs::path& dir,
                                                                     const fs_utils::WrittenFiles& written) {
    // The walk's callback runs on several threads, and this mutex guards `digests`, the one
    // container they all append to.
    std::mutex found_mutex;
    std::vector<std::uint64_t> digests;
    const auto bar = progressbar::MaybeProgressBar::empty();
    // The directory itself is an entry of the checksum. What the backup made is
    // checked as a reader of the backup will: no link anywhere, the directory's own
    // name included (one swapped for a link while the backup ran is refused).
    walk::Walker walker(dir, walk::Options{.follow_root_links = false});
    auto walked = walk::for_each(
        walker,
        [&](const walk::Item& item) -> std::expected<void, common_errors::Error> {
            if (!item) {
                return std::unexpected(fs_utils::common_wd_error(item.error()));
            }
            if (!fs_utils::allowed_backup_entry(item->relative, item->type)) {
                return std::unexpected(fs_utils::refused_backup_entry(*item));
            }
            // Entries that are not files keep this digest, so directories count in the checksum
            // too. For example, a root holding one subdirectory and two files, one of them in
            // `written`, gives four digests: two empty, one known and one hashed.
            std::uint64_t digest = checksum_utils::k_empty_digest;
            if (item->is_file()) {
                if (const auto known = written.digest(item->relative.native())) {
                    digest = *known;
                } else {
                    auto hashed = checksum_utils::file_digest(dir, item->path, bar);
                    if (!hashed) {
                        return std::unexpected(std::move(hashed).error());
                    }
                    digest = *hashed;
                }
            }
            // Taken only after the hashing, so that workers read files side by side. Digests
            // arrive in no fixed order, and `combine_digests` cannot count on one.
            const std::lock_guard lock(found_mutex);
            digests.push_back(digest);
            return {};
        },
        walk::Mode::Parallel);
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    TRY(fs_utils::sync_tree(dir));
    return checksum_utils::combine_digests(digests);
}

}  // namespace dorvane::subcommands::backup::backup_sync
