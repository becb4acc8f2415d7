// What a backup that did not finish leaves in its directory, and its removal.
//
// A failed backup keeps its `Error` record, but its files are of no use: a partial
// copy cannot be restored, and on a full backups file system they hold the very space
// the next backup needs. `remove_partial_backup` deletes the directory the run made,
// the way `remove` deletes a backup (renamed first to its removal mark, so a removal
// cut short is finished by the next command that holds the catalog lock), and logs
// how much that freed, or why it could not.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "catalog/backup.hpp"
#include "directory/remove_directory.hpp"
#include "directory/empty_directory.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/target_tree.hpp"

namespace dorvane::subcommands::backup::partial_backup {

// Whether the entry at `dir` (a link not followed) is the directory `make_backup_dir`
// made in this run: only that one is removed when the backup fails.
[[nodiscard]] bool made_by_this_run(const std::filesystem::path& dir);

// Makes the new backup's directory `dir` (mode 0750) exclusively (anything at its
// name, a link included, is refused) and returns the one door through which the
// backup fills it (`fs_utils::TargetTree::make_new`). Tells the process that
// supervises the run which directory it made, so that a stopped run's directory is
// removed only when it is the one the run made.
[[nodiscard]] std::expected<std::shared_ptr<fs_utils::TargetTree>, directory::Error> make_backup_dir(
    const std::filesystem::path& dir);

// Deletes `dir` and everything in it, links not followed, and logs at Info how many
// bytes that freed ("partial_backup_removed"); a removal that fails is logged as a
// warning ("partial_backup_left") and returned. `record` saves the backup's failure
// once the directory carries its removal mark and before its files go
// (`RemoveDir::remove_marked`); it is not run when nothing was marked. Nothing at
// `dir` frees nothing.
[[nodiscard]] std::expected<std::uint64_t, fs_utils::RemoveTreeError> remove_partial_backup(
    const catalog::backup::Identifier& identifier, const std::filesystem::path& dir,
    const directory::remove_directory::RecordStep& record = {});

}  // namespace dorvane::subcommands::backup::partial_backup
