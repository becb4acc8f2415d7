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
    // The WAL directory is there but holds the file neither plain nor as an archive:
    // the server asks for such files as a matter of course (the next timeline's
    // history file, the segment after the last one archived).
    NotInArchive,
};
using Error = ::errors::Error<ErrorKind>;

struct RestoreWalOpt {
    std::filesystem::path destination_wal_file_path;  // -p: the server's %p
    std::filesystem::path source_wal_file_path;       // -f: the stored file

    [[nodiscard]] std::expected<void, Error> restore_wal();
};

}  // namespace dorvane::subcommands::restore::restore_wal
