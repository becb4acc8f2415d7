// Bringing written trees to disk.
//
// A tree is durable when every file's data and every directory's entries are on disk,
// and the name of its root in the directory above. The copies start each file's
// write-back as they finish it; one sync of the tree's file system then waits for all
// of it and takes one journal commit, where a sync of every file would take one each
// (on a tree of small files that is most of the time of a copy).
#pragma once

#include <expected>
#include <filesystem>

#include "common_errors.hpp"

namespace dorvane::fs_utils {

// Opens the file or directory (a link at the end of the path followed only with
// `follow_link`) and syncs it; `FlushError` with the path on failure.
[[nodiscard]] std::expected<void, common_errors::Error> sync_path(const std::filesystem::path& path, bool is_dir,
                                                                  bool follow_link = false);

// Syncs the directory above `dir`, so that the name of `dir` in it survives a crash.
[[nodiscard]] std::expected<void, common_errors::Error> sync_parent(const std::filesystem::path& dir);

// Syncs the file system that holds `root` (every file and directory below it on that
// file system), then `root` and its parent. `FlushError` with the path on failure,
// a write-back error of any file below included.
[[nodiscard]] std::expected<void, common_errors::Error> sync_tree(const std::filesystem::path& root);
// The same for the root already open as `fd` (its parent is reached by the path).
[[nodiscard]] std::expected<void, common_errors::Error> sync_tree(int fd, const std::filesystem::path& root);

}  // namespace dorvane::fs_utils
