// Where a restore or a replica may put the data directory it fills: not inside a
// backups directory, and not around one. A cluster restored into the backups' own tree
// would be walked, checked and removed as part of the catalog's directory (or would
// overwrite the backup it is restored from), and a backups directory inside the target
// would be emptied with the target when the command fails.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "directory/directory.hpp"

namespace dorvane::subcommands::target_placement {

// Refuses `target` when it is `catalog_dir` or lies inside it
// (`TargetInsideBackupsDir`), when `catalog_dir` lies inside it
// (`BackupsDirInsideTarget`), or when it lies inside any other directory that holds a
// catalog file (`TargetInsideBackupsDir` naming that directory). Paths are compared
// with their links resolved; a target that does not exist yet is placed by its
// nearest existing parent. Reads only, and writes nothing.
[[nodiscard]] std::expected<void, directory::Error> check_target_place(
    const std::filesystem::path& target, const std::optional<std::filesystem::path>& catalog_dir);

}  // namespace dorvane::subcommands::target_placement
