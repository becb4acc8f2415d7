// The WAL a direct backup of a standby needs, taken from the standby's own "pg_wal".
//
// A primary's stop call returns only once the WAL from the backup's start to its stop
// is archived; a standby's waits for its archiver only when the standby archives on
// its own (archive_mode = always). Otherwise that WAL lies nowhere but in the standby's
// "pg_wal", whose restartpoints recycle it, and on a primary that may be gone by the
// time the copy is needed. So the segments from the start's to the stop's, and the
// timeline history files beside them, are copied into the backup once the stop call
// has returned: as segment files of "pg_wal" in a plain backup, as the archive
// "wal/pg_wal.tar.lz4" in a compressed one, where a restore of the backup puts them
// into the copy's "pg_wal", as it does with a streamed backup's WAL. A segment that is
// no longer there fails the backup, naming it and what to do.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs_utils/target_tree.hpp"
#include "nxdx/pure/wal.hpp"
#include "subcommands/backup/backup.hpp"

namespace dorvane::subcommands::backup::standby_wal {

// The WAL files of the standby's "pg_wal" a copy of its backup needs: every segment
// (of any timeline) numbered from the segment of `start` to the one holding the last
// byte before `stop`, and every timeline history file, by name in order. The first
// segment number with no file at all is `standby_wal_missing`, the segment named on
// `timeline`.
[[nodiscard]] std::expected<std::vector<std::string>, Error> needed_files(const std::vector<std::string>& names,
                                                                         const std::filesystem::path& wal_dir,
                                                                         std::uint64_t start, std::uint64_t stop,
                                                                         std::uint64_t timeline,
                                                                         nxdx::pure::wal::WalSegSize seg_size);

// Copies those files of `data_dir`'s "pg_wal" into the new backup through `tree`, into
// its "pg_wal" or, `compressed`, into its "wal/pg_wal.tar.lz4". Returns the bytes
// copied.
[[nodiscard]] std::expected<std::uint64_t, Error> copy_standby_wal(const std::filesystem::path& data_dir,
                                                                  std::shared_ptr<fs_utils::TargetTree> tree,
                                                                  bool compressed, std::uint64_t start,
                                                                  std::uint64_t stop, std::uint64_t timeline,
                                                                  nxdx::pure::wal::WalSegSize seg_size);

// Copies the standby's "global/pg_control" into the plain backup through `tree` once
// more, over the copy taken with the other files: a copy of a standby is consistent
// at the minimum recovery point of its control file, which must therefore be read
// after every data file (each page the standby wrote lies at or before the point its
// control file named by then).
[[nodiscard]] std::expected<void, Error> copy_control_file_last(const std::filesystem::path& data_dir,
                                                                fs_utils::TargetTree& tree);

}  // namespace dorvane::subcommands::backup::standby_wal
