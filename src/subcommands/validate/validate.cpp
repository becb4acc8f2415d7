/*
 * Builds the errors of the validate subcommand, vets the backup a check works on, and dispatches
 * to the chosen check. `ValidateOpt::validate` sets up the worker pool, runs one check inside it
 * and returns that check's result as its own. `done_backup` turns an identifier into a catalog
 * record fit for validation, and `open_backup_dir` turns a path into an opened backup directory.
 * Failures of lower layers pass through the small error functions, which give them an `ErrorKind`
 * of this subcommand and keep the original as the cause.
 */
#include "subcommands/validate/validate.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "fs_utils/backup_entries.hpp"
#include "fs_utils/pool.hpp"

namespace dorvane::subcommands::validate {

namespace {

using ::errors::Message;

// Makes an error with a text and no cause. The text is taken by value so that a `fmt::format`
// result can be moved into the message.
Error fixed(ErrorKind kind, std::string text) { return Error(kind, Message::text(std::move(text))); }

// `name` becomes the whole message, so the detail of the failure is reachable only through
// `source`. Callers holding a concrete error turn it into a `CausePtr` with `::errors::share`
// first.
Error wrapping(ErrorKind kind, const char* name, ::errors::CausePtr source) {
    return Error(kind, Message::text(name), std::move(source));
}

}  // namespace

Error no_backup(const std::string& id) {
    return fixed(ErrorKind::NoBackup, fmt::format("No backup found to validate {}", id));
}
Error checksums_off(const std::string& id) {
    return fixed(ErrorKind::ChecksumsOff, fmt::format("Checksums are disabled in backup {}", id));
}
Error database_dir_missing() {
    return fixed(ErrorKind::DatabaseDirMissing, "Database path is required to perform database check");
}
Error active_database() {
    return fixed(ErrorKind::ActiveDatabase, "Database must be in shutdown state to perform database check");
}
Error not_full_backup_nxd_checksums() {
    return fixed(ErrorKind::NotFullBackupNxdChecksums, "We can only check NXD checksums in plain full backups");
}
Error backup_checksums_enabled() { return fixed(ErrorKind::BackupChecksumsEnabled, "Backup checksum is already enabled"); }
Error backup_checksums_disabled() { return fixed(ErrorKind::BackupChecksumsDisabled, "Backup checksum is disabled"); }
Error backup_nxd_checksums_enabled() {
    return fixed(ErrorKind::BackupNXdChecksumsEnabled, "NxdChecksum is already enabled in backup");
}
Error backup_not_done(const std::string& id, const std::string& status) {
    return Error(ErrorKind::BackupNotDone,
                 Message::keyed("validate_backup_not_done", {{"identifier", id}, {"status", status}}));
}
Error pool_error(const std::string& what) {
    return fixed(ErrorKind::PoolError, fmt::format("Could not start the worker pool: {}", what));
}
// Restates the refusal under a message key of its own with the directory's path added; unlike the
// wrapping functions it passes no separate cause.
Error other_cluster(const std::filesystem::path& data_dir, const incremental::cluster_of_backup::Error& refusal) {
    return Error(ErrorKind::OtherCluster,
                 incremental::cluster_of_backup::restated(refusal, "database_dir_of_other_cluster",
                                                          {{"path", ::errors::path_text(data_dir)}}));
}
Error directory_error(directory::Error source) {
    return wrapping(ErrorKind::DirectoryError, "DirectoryError", ::errors::share(std::move(source)));
}
Error checksum_error(::errors::CausePtr source) {
    return wrapping(ErrorKind::ChecksumError, "ChecksumError", std::move(source));
}
Error fs_utils_error(fs_utils::Error source) {
    return wrapping(ErrorKind::FsUtilsError, "FsUtilsError", ::errors::share(std::move(source)));
}
Error catalog_error(catalog::Error source) {
    return wrapping(ErrorKind::CatalogError, "CatalogError", ::errors::share(std::move(source)));
}
Error common_error(common_errors::Error source) {
    return wrapping(ErrorKind::CommonError, "CommonError", ::errors::share(std::move(source)));
}
Error validate_utils_error(::errors::CausePtr source) {
    return wrapping(ErrorKind::ValidateUtilsError, "ValidateUtilsError", std::move(source));
}
Error incremental_error(::errors::CausePtr source) {
    return wrapping(ErrorKind::IncrementalError, "IncrementalError", std::move(source));
}

// Hands out the pointer the catalog lookup returned, without copying the record, so the catalog
// should outlive its use.
std::expected<const catalog::Backup*, Error> done_backup(const catalog::Catalog& catalog,
                                                         const std::string& identifier) {
    const catalog::Backup* backup = catalog.backup(catalog::Identifier(identifier));
    if (backup == nullptr) {
        return std::unexpected(no_backup(identifier));
    }
    // Tested before `is_done` so that a backup under change gets its own message; both refusals
    // share the kind `BackupNotDone`.
    if (backup->status().type() == catalog::backup::Status::Type::Changing) {
        return std::unexpected(Error(ErrorKind::BackupNotDone,
                                     Message::keyed("backup_being_changed", {{"identifier", identifier}})));
    }
    if (!backup->status().is_done()) {
        return std::unexpected(backup_not_done(identifier, backup->status().to_string()));
    }
    return backup;
}

std::expected<directory::restore_directory::RestoreDir, Error> open_backup_dir(const std::filesystem::path& path,
                                                                              Entries entries) {
    // The directory itself is judged first, so a wrong path is reported as `DirectoryError` and
    // the entry check below runs only on a directory that could be opened.
    auto dir = TRY_MAP(directory::restore_directory::RestoreDir::new_(path, true), directory_error);
    if (entries == Entries::CheckedFirst) {
        TRY_MAP(fs_utils::check_backup_entries(path), common_error);
    }
    return dir;
}

// Runs the chosen check inside a pool of `--threads` workers; every walk the check
// starts uses those workers.
std::expected<void, Error> ValidateOpt::validate(app::CommonOptions common) {
    const std::size_t workers = fs_utils::worker_count(jobs);
    try {
        // Capturing by reference works because the lambda's result is what this function returns,
        // so `common` and the options are still alive while it runs. A single case is taken, which
        // is why the database case may move `common` away.
        return fs_utils::run_in_pool(workers, [&]() -> std::expected<void, Error> {
            switch (check_type) {
                case ValidationType::Checksum: return check_backup_checksums(common);
                case ValidationType::NxdChecksum: return check_pg_checksums(common);
                case ValidationType::Database: return database_validate(std::move(common));
            }
            // Reached only when no case matched. A new `ValidationType` needs its own case above,
            // or this line would report success without a check.
            return {};
        });
    } catch (const std::system_error& e) {
        // The system refused to start the pool's threads; nothing was read or written.
        return std::unexpected(pool_error(e.what()));
    }
}

}  // namespace dorvane::subcommands::validate
