// The `restore-wal` subcommand: its options and its error.
#pragma once

#include <expected>
#include <filesystem>

#include "errors/error.hpp"

namespace dorvane::subcommands::restore::restore_wal {

enum class ErrorKind {
    UnarchiveWalError,
    DirError,
    FileError,
    CommonError,
    // A segment that is not exactly one segment long.
    WalSegmentSizeMismatch,
};
using Error = ::errors::Error<ErrorKind>;

struct RestoreWalOpt {
    std::filesystem::path destination_wal_file_path;  // -p: the server's %p
    std::filesystem::path source_wal_file_path;       // -f: the stored file

    [[nodiscard]] std::expected<void, Error> restore_wal();
};

}  // namespace dorvane::subcommands::restore::restore_wal
