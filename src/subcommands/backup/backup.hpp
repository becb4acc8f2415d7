// The `backup` subcommand: its options and its error.
//
// The options are plain data filled by the command-line parser of the frame. The
// error is also the error of `backup-wal`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "client/connection_options.hpp"
#include "errors/error.hpp"
#include "remote/max_rate.hpp"

namespace dorvane::subcommands::backup {

// How the WAL needed by a streamed backup is taken.
enum class WalMethod {
    None,    // no WAL
    Fetch,   // inside the base backup
    Stream,  // over a second replication connection while the base backup arrives
};

enum class ErrorKind {
    StartBackup,
    StopBackup,
    CatalogError,
    BackupNotFound,
    NoPreviousBackup,
    NoProgenitorBackup,
    PreviousBackupIsErr,
    PreviousBackupIsInProgress,
    PreviousBackupCancelled,
    WrongDatabaseState,
    NoClientButDbIsActive,
    WriteToBackup,
    ClusterCatalogVersionMismatch,
    CdcInfo,
    CdcIncrementalInfo,
    CompressError,
    DirError,
    FsUtilsError,
    CommonError,
    IncrementalError,
    RemoteBackupError,
    VersionError,
    TablespacesFromPath,
};
using Error = ::errors::Error<ErrorKind>;

struct BackupOpt {
    std::optional<std::filesystem::path> database_dir;  // -D (PGDATA); required by --direct
    std::filesystem::path catalog_dir;                  // -B (BACKUPS_DIR)
    bool incremental = false;                           // -i
    std::optional<std::string> from;                    // -F, parent identifier; requires -i
    bool compress = false;                              // -c
    std::optional<std::uint8_t> compress_level;         // --compress-level
    std::optional<std::uint64_t> jobs;                  // -j, --threads; 0 or none: automatic
    bool fast_checkpoint = false;                       // -f
    bool direct = false;                                // --direct; full backups only
    std::optional<std::string> slot_name;               // -S
    std::optional<remote::MaxRate> max_rate;            // -r
    WalMethod wal_method = WalMethod::Stream;           // -X
    bool skip_broken = false;                           // --skip-broken
    std::optional<std::string> comment;                 // -C
    client::ConnectionOptions connection_options;
    app::opt::Param param;

    [[nodiscard]] std::expected<void, Error> backup(app::CommonOptions common);
};

}  // namespace dorvane::subcommands::backup
