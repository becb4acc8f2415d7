// The `restore` subcommand: its options and its error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "errors/error.hpp"
#include "subcommands/restore/pitr_utils.hpp"
#include "subcommands/tablespace_mapping.hpp"

namespace dorvane::subcommands::restore {

enum class ErrorKind {
    IncrementalRestoreError,
    UnarchiveError,
    CompressionError,
    NoBackupFoundToRestore,
    TablespacesMap,
    StartBackupIsNotDone,
    FsUtilsError,
    CommonError,
    ConfigError,
    DirError,
    FileError,
    RemoteError,
    RemoteDorVaneNotFound,
    RemoteDorVaneError,
    IncorrectLsnValue,
    TargetLsnMustBeGreaterThan,
    IncorrectTargetTimeValue,
    TargetTimeMustBeLaterThan,
};
using Error = ::errors::Error<ErrorKind>;

struct RestoreOpt {
    std::filesystem::path catalog_dir;                                 // -B (BACKUPS_DIR)
    std::string identifier;                                            // -i
    std::filesystem::path database_dir;                                // -D (PGDATA), empty or missing
    std::optional<std::string> connection;                             // -C: SSH target of a remote restore
    std::optional<std::vector<TablespaceMapping>> tablespace_mapping;  // -T, repeatable
    std::optional<std::uint64_t> jobs;                                 // -j, --threads
    std::optional<std::filesystem::path> wal_directory;               // --wal-directory; none: catalog_dir
    bool no_checksum = false;                                          // --no-checksum
    pitr_utils::PitrTarget pitr_target;
    pitr_utils::PitrSettings pitr_settings;
    app::opt::Param param;

    [[nodiscard]] std::expected<void, Error> restore_db(app::CommonOptions common);
};

}  // namespace dorvane::subcommands::restore
