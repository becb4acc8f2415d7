// Bringing a finished backup directory to disk before its record says `Done`.
#pragma once

#include <expected>
#include <filesystem>

#include "common_errors.hpp"

namespace dorvane::subcommands::backup::backup_sync {

// Syncs every regular file and directory below `dir` (links not followed), on the
// workers of the current arena, then `dir` itself and the directory that holds it,
// so that the backup's name in the backups directory survives a crash too. The first
// failure is `FlushError` with the path, or `WdError` for a listing error.
[[nodiscard]] std::expected<void, common_errors::Error> sync_backup_dir(const std::filesystem::path& dir);

}  // namespace dorvane::subcommands::backup::backup_sync
