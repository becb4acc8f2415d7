// Whether a file given to `backup-wal` is what it is to be stored as.
//
// The server hands its archive command a segment, a partial segment, a timeline's
// history file or a backup history file, each under its own name. A segment (partial
// or not) begins with a page header that names its position, its timeline and the
// cluster that wrote it, so one stored under another name, or one of another cluster,
// is refused before it reaches the archive, where no restore of this cluster could
// replay it. History files carry no header: the form of their name is what is checked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "files/wal_file/segment_header.hpp"
#include "files/wal_file/wal_name.hpp"
#include "subcommands/backup/backup.hpp"

namespace dorvane::subcommands::backup::wal_segment_check {

// The name read into its parts; `UnknownWalFileName` for anything but the server's
// WAL file names.
[[nodiscard]] std::expected<files::wal_file::wal_name::WalFileName, Error> known_wal_name(const std::string& name,
                                                                                         const std::filesystem::path& source);

// Reads the page header of the segment `source` and checks that it names `name`
// (`NotAWalSegment`, `SegmentOfOtherName`); returns the header.
[[nodiscard]] std::expected<files::wal_file::segment_header::LongPageHeader, Error> check_own_header(
    const std::filesystem::path& source, const files::wal_file::wal_name::WalFileName& name);

// Checks the segment against the archive, the WAL directory open as `wal_fd`: a
// segment that begins on an older timeline than its name's must begin where the
// history of its timeline says that older one was in force (the history file from
// the archive, else from beside `source`); and its cluster must be the one of the
// archive's other segments, or, while there is none, of the newest finished backup
// of the catalog in `catalog_dir` (`SegmentOfOtherSystem`).
[[nodiscard]] std::expected<void, Error> check_against_archive(
    const std::filesystem::path& source, const files::wal_file::wal_name::WalFileName& name,
    const files::wal_file::segment_header::LongPageHeader& header, int wal_fd, const std::filesystem::path& wal_dir,
    const std::filesystem::path& catalog_dir);

}  // namespace dorvane::subcommands::backup::wal_segment_check
