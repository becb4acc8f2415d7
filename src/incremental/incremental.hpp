// Incremental backups of relation files: the chain a new backup is based on, the
// incremental copy of one file, and the applying of increment files at restore time.
//
// An increment file is named after its data file with "_incremental" appended and
// lies at the same relative path in the backup directory, tablespace files included
// (pg_tblspc/<oid>/PG_.../<db>/<file>_incremental), so a restore applies it inside the
// right tablespace. Applying one writes its pages into the file restored so far; for
// each page the newest backup that holds it wins.
//
// Entry points for the rest of the program:
//   - the copy engine, for each file of an incremental backup: `make_incremental_copy`
//     with the file's `IncrementalBackupsInfo::file_locations`;
//   - a local restore of an incremental backup, for each "..._incremental" file:
//     `restore_incremental_file` (increment, target file); the unpacking of an archived
//     backup and the `apply-inc` command: `apply_incremental_file` (path).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "common_errors.hpp"
#include "directory/directory.hpp"
#include "directory/empty_directory.hpp"
#include "errors/error.hpp"
#include "files/files.hpp"
#include "fs_utils/target_tree.hpp"
#include "incremental/bitmap.hpp"
#include "incremental/file_location.hpp"
#include "nxdx/pure/page.hpp"
#include "progressbar.hpp"

namespace dorvane::incremental {

inline constexpr std::string_view k_incremental_suffix = "_incremental";

enum class ErrorKind {
    BitmapError,
    FileError,
    DirectoryError,
    WdError,
    TablespacesError,
    StartLsnMissing,
    CommonError,
    RemoteError,
};
// Wrapping variants show their own name, the wrapped error following as the cause;
// `StartLsnMissing` shows "start_lsn_missing" with `identifier`.
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error bitmap_error(bitmap::Error source);
[[nodiscard]] Error file_error(files::Error source);
[[nodiscard]] Error directory_error(directory::Error source);
[[nodiscard]] Error wd_error(::errors::CausePtr source);
[[nodiscard]] Error tablespaces_error(::errors::CausePtr source);
[[nodiscard]] Error start_lsn_missing(const std::string& identifier);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error remote_error(::errors::CausePtr source);

// The backups a new incremental backup is based on.
class IncrementalBackupsInfo {
public:
    // The catalog's chain of `parent`, oldest first and the parent last (ancestors
    // not `Done` left out), and the parent's start position. Fails with
    // `StartLsnMissing` when the parent has none, and with `CommonError` holding
    // `NoProgenitorBackup` when the catalog cannot give the chain.
    [[nodiscard]] static std::expected<IncrementalBackupsInfo, Error> new_(const catalog::Catalog& catalog,
                                                                          const catalog::Identifier& parent);

    // One location per backup of the chain, in its order: the backup directory and
    // that directory joined with `relative_dir`.
    [[nodiscard]] std::vector<FileLocation> file_locations(const std::filesystem::path& relative_dir) const;
    // Where the server is asked for changed pages from.
    [[nodiscard]] nxdx::pure::page::Lsn last_lsn() const { return start_lsn_; }
    [[nodiscard]] const std::vector<std::filesystem::path>& chain() const { return chain_; }

private:
    IncrementalBackupsInfo(std::vector<std::filesystem::path> chain, nxdx::pure::page::Lsn start_lsn)
        : chain_(std::move(chain)), start_lsn_(start_lsn) {}

    std::vector<std::filesystem::path> chain_;
    nxdx::pure::page::Lsn start_lsn_;
};

// Files an incremental backup always copies whole: "PG_VERSION", "pg_control",
// "pg_filenode.map", "pg_internal.init" (whole name, case-sensitive).
[[nodiscard]] bool should_skip_file_incremental(std::string_view file_name);

// Copies one data-directory file into a new incremental backup, whole or as an
// increment. `root` is the data directory (a tablespace file is walked through its
// pg_tblspc link; a tablespace link given as root is accepted too), `target` the new
// backup's tree (every file made beneath it), `locations` the chain's places of the file's directory (oldest
// first), `page_maps` the server's page maps when they were obtained, `archive_info`
// the index of a compressed full backup of the chain.
//
// The file becomes an increment when it opens as a segment, is not on the whole-copy
// list, a bitmap results, and the chain would not restore it longer than it now is
// (a shortened relation is copied whole, or the restored file would keep stale pages
// past its end). The increment is removed again when no page changed. Returns the
// bytes copied whole (0 for an increment); the bar advances by the source's length.
[[nodiscard]] std::expected<std::uint64_t, Error> make_incremental_copy(
    const files::File& file, const directory::Directory& root, fs_utils::TargetTree& target,
    const progressbar::MaybeProgressBar& progress, std::span<const FileLocation> locations,
    const bitmap::PageMaps* page_maps, const bitmap::ArchiveIndex* archive_info);

// Applies the increment file to `target`, which is opened for reading and writing, or
// made with its missing parents when absent. When applying fails, a target made here
// is removed; a free-space or visibility map ("..._fsm", "..._vm") that failed is
// deleted with a warning and the call succeeds, since the server rebuilds missing map
// files and a half-applied one would be wrong; any other failure is `BitmapError`.
// The increment is opened without following a link and must be a regular file; the
// target is reached from its directory without following one (`TargetTree`).
[[nodiscard]] std::expected<void, Error> restore_incremental_file(const std::filesystem::path& increment,
                                                                  const std::filesystem::path& target);
// The same for an increment already open (a backup's file, opened beneath the backup
// directory) and the target `relative` below `tree`.
[[nodiscard]] std::expected<void, Error> restore_incremental_file(sys::Fd increment,
                                                                  const std::filesystem::path& increment_path,
                                                                  fs_utils::TargetTree& tree,
                                                                  const std::filesystem::path& relative);

// Applies the increment at `path` to the file beside it named without the suffix, then
// removes the increment; a failed application keeps it. A name not ending in
// "_incremental" is left alone (success). `FileError` with `FileNameMissing` for a
// path without a name, `IsNotAFile` when it is not a regular file (nothing removed).
[[nodiscard]] std::expected<void, Error> apply_incremental_file(std::filesystem::path path);
// The same for the increment at `relative` below `tree` (the unpacking's own tree):
// neither it nor its target is reached through a path opened again.
[[nodiscard]] std::expected<void, Error> apply_incremental_file(fs_utils::TargetTree& tree,
                                                                const std::filesystem::path& relative);

}  // namespace dorvane::incremental
