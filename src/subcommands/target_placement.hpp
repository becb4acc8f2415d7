// Where a restore or a replica may put the directories it fills: not inside a
// backups directory or the WAL archive a restore reads, and not around one. A cluster
// restored into the backups' own tree would be walked, checked and removed as part of
// the catalog's directory (or would overwrite the backup it is restored from), and a
// backups directory or an archive inside the target would be emptied with the target
// when the command fails.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "directory/directory.hpp"
#include "subcommands/tablespace_mapping.hpp"

namespace dorvane::subcommands::target_placement {

// Refuses `target` when it is `catalog_dir` or lies inside it
// (`TargetInsideBackupsDir`), when `catalog_dir` lies inside it
// (`BackupsDirInsideTarget`), when it lies inside any other directory that holds a
// catalog file (`TargetInsideBackupsDir` naming that directory), and likewise for the
// WAL archive a restore reads, `wal_directory` (`TargetInsideWalArchive`,
// `WalArchiveInsideTarget`). Paths are compared with their links resolved; a target
// that does not exist yet is placed by its nearest existing parent. Reads only, and
// writes nothing.
[[nodiscard]] std::expected<void, directory::Error> check_target_place(
    const std::filesystem::path& target, const std::optional<std::filesystem::path>& catalog_dir,
    const std::optional<std::filesystem::path>& wal_directory = std::nullopt);

// The same for every directory a command fills: its data directory `target` and each
// new place `-T` gives a tablespace.
[[nodiscard]] std::expected<void, directory::Error> check_targets_place(
    const std::filesystem::path& target, std::span<const TablespaceMapping> tablespace_targets,
    const std::optional<std::filesystem::path>& catalog_dir,
    const std::optional<std::filesystem::path>& wal_directory = std::nullopt);

}  // namespace dorvane::subcommands::target_placement
