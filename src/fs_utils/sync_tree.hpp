// Bringing written trees to disk.
//
// A tree is durable when every file's data and every directory's entries are synced,
// and the name of its root in the directory above. Files are synced on the workers of
// the current arena while the walk goes on; directories are synced once each after
// all files, so that every entry made in them is already there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common_errors.hpp"
#include "fs_utils/walks.hpp"

namespace dorvane::fs_utils {

// Opens the file or directory (a link at the end of the path followed only with
// `follow_link`) and syncs it; `FlushError` with the path on failure.
[[nodiscard]] std::expected<void, common_errors::Error> sync_path(const std::filesystem::path& path, bool is_dir,
                                                                  bool follow_link = false);

// Syncs the directory above `dir`, so that the name of `dir` in it survives a crash.
[[nodiscard]] std::expected<void, common_errors::Error> sync_parent(const std::filesystem::path& dir);

// Syncs the directories (links to them followed) on the workers of the current arena;
// the first failure.
[[nodiscard]] std::expected<void, common_errors::Error> sync_dirs(const std::vector<std::string>& dirs);

// Syncs every regular file below `root`, then every directory below it, then `root`
// and its parent. With `Links::Followed` the trees behind links (tablespaces, a WAL
// directory elsewhere) are synced too. `WdError` for a listing error.
[[nodiscard]] std::expected<void, common_errors::Error> sync_tree(const std::filesystem::path& root, Links links);

}  // namespace dorvane::fs_utils
