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
    // The file asked for is a compressed archive that holds no WAL file of a name
    // this program knows: its compressed bytes are never handed over as WAL.
    ArchiveAskedFor,
};
using Error = ::errors::Error<ErrorKind>;

struct RestoreWalOpt {
    std::filesystem::path destination_wal_file_path;  // -p: the server's %p
    std::filesystem::path source_wal_file_path;       // -f: the stored file

    // Hands the stored file over at the destination, found where the archive holds
    // it (`files::wal_file::wal_archive::find_stored`): its archive when there is one,
    // else the plain copy; a segment is never answered with its partial file. A file
    // asked for by an archive's name ("<name>.tar.lz4", or a name an earlier version
    // gave it) is the WAL file that archive stores.
    [[nodiscard]] std::expected<void, Error> restore_wal();
};

}  // namespace dorvane::subcommands::restore::restore_wal
