// The `validate` subcommand: its options, its error and its three checks.
//
// `validate` builds a worker pool from `--threads` and runs the chosen check on it:
// the backup checksum ("checksum", checksum_check.cpp), the server's page checksums
// of a plain full backup ("nxd-checksum", page_checksum_check.cpp), or a stopped data
// directory against a backup ("database", database_check.cpp). Every walk a check
// starts runs on that pool.
//
// Checks that only verify never write: files and control files are opened read-only
// and the catalog file is not rewritten. A check that changes a backup (storing its
// checksum, enabling page checksums) saves the catalog only after the backup's files
// are written and synced, so the stored checksum matches the backup's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "catalog/catalog.hpp"
#include "common_errors.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "directory/directory.hpp"
#include "directory/restore_directory.hpp"
#include "errors/error.hpp"
#include "fs_utils/error.hpp"

namespace dorvane::subcommands::validate {

enum class ValidationType { Checksum, NxdChecksum, Database };

enum class ErrorKind {
    NoBackup,
    ChecksumsOff,
    DatabaseDirMissing,
    ActiveDatabase,
    BothFilesCorrupted,
    NotFullBackupNxdChecksums,
    BackupChecksumsEnabled,
    BackupChecksumsDisabled,
    BackupNXdChecksumsEnabled,
    WalkDirError,
    DirectoryError,
    ChecksumError,
    FsUtilsError,
    CatalogError,
    CommonError,
    ValidateUtilsError,
    IncrementalError,
    // Added to the variants above: a backup that is not `Done` is refused, and the
    // worker pool could not be built.
    BackupNotDone,
    PoolError,
    // The data directory of the database check is another cluster than the backup's.
    OtherCluster,
};
using Error = ::errors::Error<ErrorKind>;

// The variants with their fixed English texts; a wrapping variant shows its bare name
// and keeps the lower error as its cause.
[[nodiscard]] Error no_backup(const std::string& id);
[[nodiscard]] Error checksums_off(const std::string& id);
[[nodiscard]] Error database_dir_missing();
[[nodiscard]] Error active_database();
[[nodiscard]] Error not_full_backup_nxd_checksums();
[[nodiscard]] Error backup_checksums_enabled();
[[nodiscard]] Error backup_checksums_disabled();
[[nodiscard]] Error backup_nxd_checksums_enabled();
// A backup that is not `Done`, with its status ("validate_backup_not_done").
[[nodiscard]] Error backup_not_done(const std::string& id, const std::string& status);
[[nodiscard]] Error pool_error(const std::string& what);
// "database_dir_of_other_cluster": the directory, and the backup and both system
// identifiers of the identity check's refusal.
[[nodiscard]] Error other_cluster(const std::filesystem::path& data_dir,
                                  const incremental::cluster_of_backup::Error& refusal);
[[nodiscard]] Error directory_error(directory::Error source);
[[nodiscard]] Error checksum_error(::errors::CausePtr source);
[[nodiscard]] Error fs_utils_error(fs_utils::Error source);
[[nodiscard]] Error catalog_error(catalog::Error source);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error validate_utils_error(::errors::CausePtr source);
[[nodiscard]] Error incremental_error(::errors::CausePtr source);

struct ValidateOpt {
    std::optional<std::filesystem::path> database_dir;     // -D (PGDATA); the database check only
    std::filesystem::path catalog_dir;                      // -B (BACKUPS_DIR)
    std::string identifier;                                 // -i
    ValidationType check_type = ValidationType::Checksum;  // -t, --type
    bool enable_checksum = false;                           // -e
    bool yes = false;                                       // -y
    std::optional<std::size_t> jobs;                        // -j, --threads; 0 or none: automatic
    app::opt::Param param;

    // Runs the chosen check on a pool of `jobs` workers and returns its result.
    [[nodiscard]] std::expected<void, Error> validate(app::CommonOptions common);

    // "checksum": verifies the stored backup checksum, or stores the first one with
    // `enable_checksum` (checksum_check.cpp).
    [[nodiscard]] std::expected<void, Error> check_backup_checksums(app::CommonOptions& common) const;
    // "nxd-checksum": verifies the page checksums of a plain full backup, or fills them
    // in and switches data checksums on with `enable_checksum` (page_checksum_check.cpp).
    [[nodiscard]] std::expected<void, Error> check_pg_checksums(app::CommonOptions& common) const;
    // "database": compares a stopped data directory with the backup and repairs its
    // damaged pages from the backup chain (database_check.cpp).
    [[nodiscard]] std::expected<void, Error> database_validate(app::CommonOptions common);
};

// How `open_backup_dir` looks at the entries of a backup.
enum class Entries {
    // Every entry is checked before anything is read: for a check that writes, or that
    // reads only some of the files.
    CheckedFirst,
    // The check's own walk refuses each entry it meets before it reads it, and reads
    // nothing else: no walk of its own beforehand.
    CheckedByTheWalk,
};

// Opens the backup directory `path` for a check: a valid backup directory
// (`DirectoryError` otherwise); with `Entries::CheckedFirst`, also none of whose
// entries is a link, FIFO, socket or device (`CommonError` holding
// `BackupEntryRefused` naming the first one; no link is taken, not even in
// "pg_tblspc"). Reads no file.
[[nodiscard]] std::expected<directory::restore_directory::RestoreDir, Error> open_backup_dir(
    const std::filesystem::path& path, Entries entries = Entries::CheckedFirst);

// The catalog record of `identifier` when it may be validated: present (`NoBackup`
// otherwise) and `Done` (`BackupNotDone` otherwise).
[[nodiscard]] std::expected<const catalog::Backup*, Error> done_backup(const catalog::Catalog& catalog,
                                                                       const std::string& identifier);

}  // namespace dorvane::subcommands::validate
