// The `validate` subcommand: its options and its error.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "errors/error.hpp"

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
};
using Error = ::errors::Error<ErrorKind>;

struct ValidateOpt {
    std::optional<std::filesystem::path> database_dir;     // -D (PGDATA); the database check only
    std::filesystem::path catalog_dir;                      // -B (BACKUPS_DIR)
    std::string identifier;                                 // -i
    ValidationType check_type = ValidationType::Checksum;  // -t, --type
    bool enable_checksum = false;                           // -e
    bool yes = false;                                       // -y
    std::optional<std::size_t> jobs;                        // -j, --threads; 0 or none: automatic
    app::opt::Param param;

    [[nodiscard]] std::expected<void, Error> validate(app::CommonOptions common);
};

}  // namespace dorvane::subcommands::validate
