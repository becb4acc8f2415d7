// What the conversion steps read from, and delete in, the backup directories.
//
// Every path given here is a backup directory inside the backups directory in which
// the catalog was found, named by a checked identifier.
#pragma once

#include <expected>
#include <filesystem>

#include "catalog/backup.hpp"
#include "catalog/backward_compatibility/versions/versions.hpp"
#include "directory/directory.hpp"
#include "directory/restore_directory.hpp"
#include "errors/error.hpp"

namespace dorvane::catalog::backward_compatibility::backup_files {

// An existing directory that holds a backup (the data-directory layout or compressed
// archives); it is never created. Walks over it run in parallel.
[[nodiscard]] std::expected<directory::restore_directory::RestoreDir, directory::Error> open_backup_dir(
    const std::filesystem::path& path);

// The server release of a backup: its "NXD_VERSION", taken out of the main archive
// "<name>.tar.lz4" first when the backup is compressed (the file stays in the backup
// directory). A directory that cannot be listed gives `Undefined`.
[[nodiscard]] std::expected<versions::BaseVersion, versions::Error> nxd_version(
    const directory::restore_directory::RestoreDir& dir);

// Deletes the backup directory `path` with everything in it (a missing one is no
// error), then logs "backup_deleted_msg". The error is the removal's.
[[nodiscard]] std::expected<void, ::errors::CausePtr> remove_single_backup_dir(const backup::Identifier& identifier,
                                                                               const std::filesystem::path& path);

}  // namespace dorvane::catalog::backward_compatibility::backup_files
