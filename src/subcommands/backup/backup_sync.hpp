// Bringing a finished backup directory to disk before its record says `Done`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "common_errors.hpp"
#include "fs_utils/copy_engine.hpp"

namespace dorvane::subcommands::backup::backup_sync {

// Syncs every regular file and directory below `dir` (links not followed), on the
// workers of the current arena, then `dir` itself and the directory that holds it,
// so that the backup's name in the backups directory survives a crash too. The first
// failure is `FlushError` with the path, or `WdError` for a listing error.
[[nodiscard]] std::expected<void, common_errors::Error> sync_backup_dir(const std::filesystem::path& dir);

// Syncs `dir` as `sync_backup_dir` does and returns its backup checksum, in one walk
// that reads only what the copy did not: a file in `written` already has its digest
// and is on disk, any other file is hashed and synced; then every directory is synced
// once. The failures of `sync_backup_dir` and of the checksum.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> finish_backup_dir(
    const std::filesystem::path& dir, const fs_utils::WrittenFiles& written);

}  // namespace dorvane::subcommands::backup::backup_sync
