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

#include "catalog/backup.hpp"
#include "directory/remove_directory.hpp"
#include "directory/empty_directory.hpp"
#include "fs_utils/error.hpp"

namespace dorvane::subcommands::backup::partial_backup {

// Whether the backup directory `dir` is there (anything at its name, a link included),
// taken before a backup begins: only a directory the run itself made is removed.
[[nodiscard]] bool directory_exists(const std::filesystem::path& dir);

// Makes the new backup's directory `dir` (mode 0750), required empty, and tells the
// process that supervises the run which directory it made, so that a stopped run's
// directory is removed only when it is the one the run made.
[[nodiscard]] std::expected<directory::empty_directory::EmptyDir, directory::Error> make_backup_dir(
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
