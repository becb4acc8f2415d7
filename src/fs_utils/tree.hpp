// Whole-tree helpers of the file layer: listings, sizes, the backup-directory test,
// forcing a link into place, and the deleting walk of a backup directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common_errors.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/walks.hpp"
#include "progressbar.hpp"

namespace dorvane::fs_utils {

// The names of the entries directly in `root` (a link among them not followed), as
// text; what lies deeper is not read. Sorted by bytes when asked. A missing root gives
// an empty list; any other listing error is the shared kind `WdError`.
[[nodiscard]] std::expected<std::vector<std::string>, common_errors::Error> directory_names(
    const std::filesystem::path& root, bool sort);

// True when `root` holds a plain backup ("global", "base" and "pg_tblspc" among its
// entries) or an archived one (an entry ending with "tar.lz4"). Reads `root` alone,
// not the tree below it.
[[nodiscard]] std::expected<bool, common_errors::Error> is_valid_backup_directory(const std::filesystem::path& root);

// Bytes below `root`, the root included, links not followed: regular files add their
// length, links their own length. Never fails: what cannot be read adds nothing.
// Runs on the workers of the current arena.
[[nodiscard]] std::uint64_t directory_size(const std::filesystem::path& root);

// Bytes a copy of `root` takes: regular files that the skip rules leave in (with
// `include_wal`) and other non-directory entries add their length (through links when
// they are followed, the link's own length otherwise). Listing errors end it with
// `WdError`; a listed file that is gone meanwhile with `FileError`. Runs on the
// workers of the current arena.
[[nodiscard]] std::expected<std::uint64_t, Error> counted_size(const std::filesystem::path& root, Links links,
                                                              bool include_wal);

// Puts a link at `link` pointing to `target`, removing whatever is at `link` first (a
// directory with its whole tree, anything else unlinked).
[[nodiscard]] std::expected<void, common_errors::Error> create_symlink_force(const std::filesystem::path& target,
                                                                             const std::filesystem::path& link);

// Deletes the tree at `root`, each directory after its contents and `root` last, in
// the calling thread. Nothing is ever followed: a link, dangling or not, is unlinked
// itself (also when `root` is one). Every removed non-directory adds its own length
// to `removed_bytes` and to the bar. A directory that is not empty when its turn comes
// is an error (`RemoveDirError`), as is any other failure; what was removed before
// stays removed.
[[nodiscard]] std::expected<void, RemoveTreeError> remove_tree(const std::filesystem::path& root,
                                                               const progressbar::MaybeProgressBar& progress,
                                                               std::atomic<std::uint64_t>& removed_bytes);

}  // namespace dorvane::fs_utils
