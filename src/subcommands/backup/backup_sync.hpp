// Bringing a finished backup directory to disk before its record says `Done`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "common_errors.hpp"
#include "fs_utils/copy_engine.hpp"
#include "fs_utils/target_tree.hpp"

namespace dorvane::subcommands::backup::backup_sync {

// Whether every directory the backup wrote into through `tree` still stands at its
// name: one moved away after the backup wrote into it (its files with it) and made
// again at its name would leave a backup that restores without them.
// `BackupDirectoryMoved` naming the backup directory, the directory in its cause.
[[nodiscard]] std::expected<void, common_errors::Error> check_backup_dir(const fs_utils::TargetTree& tree);

// Syncs every file and directory below `dir` (one sync of its file system), then `dir`
// itself and the directory that holds it, so that the backup's name in the backups
// directory survives a crash too. `FlushError` with the path on failure.
[[nodiscard]] std::expected<void, common_errors::Error> sync_backup_dir(const std::filesystem::path& dir);

// Syncs `dir` as `sync_backup_dir` does and returns its backup checksum, in one walk
// that reads only what the copy did not: a file in `written` already has its digest,
// any other file is hashed. The failures of `sync_backup_dir` and of the checksum.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> finish_backup_dir(
    const std::filesystem::path& dir, const fs_utils::WrittenFiles& written);

}  // namespace dorvane::subcommands::backup::backup_sync
