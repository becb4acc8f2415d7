// The `backup-wal` subcommand: stores one WAL file in the "wal" directory of a
// backups directory, as a plain copy or as a tar-in-LZ4 archive, each file under its
// own name (`files::wal_file::wal_archive`).
//
// Only what the server archives is taken: a file under one of the server's WAL file
// names, and a segment (or a partial one) only when its page header names it and the
// cluster of the archive's other segments or backups (`wal_segment_check`). A refused
// file fails the command, and the server tries it again later.
//
// A stored file is never lost or changed: the new file is written under a private
// name, synced and moved to its final name, and the directory is synced before the
// command succeeds. A file that is already stored under that name is kept; storing
// the same content again succeeds, other content is an error. Its error is the
// backup command's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "errors/error.hpp"
#include "subcommands/backup/backup.hpp"

namespace dorvane::subcommands::backup::backup_wal {

// Why a WAL file was refused; the cause of a `CommonError` of the backup error.
enum class StoreErrorKind {
    InvalidWalFileName,      // the -f name is not a single file name
    StoredWithOtherContent,  // the stored file of that name holds something else
    BackupsDirOfOtherUser,   // the backups directory is another user's
    UnknownWalFileName,      // the -f name is none of the server's WAL file names
    NotAWalSegment,          // a segment without a page header, or not one whole segment
    SegmentOfOtherName,      // its page header names another segment
    TimelineHistoryMissing,  // it begins on an older timeline and no history says so
    SegmentOfOtherSystem,    // it is another cluster's than the archive's
    ArchiveNameTaken,        // its archive's name holds a file that cannot be moved aside
};
using StoreError = ::errors::Error<StoreErrorKind>;

// A refusal of the WAL file as the backup command's error.
[[nodiscard]] Error refusal(StoreError cause);

struct BackupWalOpt {
    std::filesystem::path wal_file_path;        // -p, relative to the working directory
    std::string wal_file_name;                  // -f, the name it is stored under
    std::filesystem::path catalog_dir;          // -B (BACKUPS_DIR)
    bool compress = false;                      // -c
    std::optional<std::uint8_t> compress_level;  // --compress-level, only warned about

    [[nodiscard]] std::expected<void, Error> backup_wal();
};

}  // namespace dorvane::subcommands::backup::backup_wal
