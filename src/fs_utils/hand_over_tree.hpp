// Giving a restored copy to the owner of the backup it came from.
//
// A restore run by root (by hand, or from root's cron) would leave a data directory
// that the server's user cannot start. The copy of a backup belongs to whom the
// backup belongs: when root restores from a backups directory of another user, the
// data directory, everything in it and the tablespace locations its "pg_tblspc" links
// lead to are handed to that user (and group) once they are written.
#pragma once

#include <expected>
#include <filesystem>

#include "common_errors.hpp"

namespace dorvane::fs_utils {

// Hands the tree `root` and the tablespace locations of its "pg_tblspc" to the owner
// of `backups_dir` when this process runs as root and that owner is another user;
// nothing happens otherwise. No link is followed but those directly in "pg_tblspc";
// every entry is reached from its directory's descriptor; a file with other names
// (a hard link, which may lie outside the copy) is left as it is. A failure is
// `PermissionSetError` naming the entry.
[[nodiscard]] std::expected<void, common_errors::Error> hand_over_tree(const std::filesystem::path& root,
                                                                      const std::filesystem::path& backups_dir);

}  // namespace dorvane::fs_utils
