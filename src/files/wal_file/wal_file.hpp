// WAL files as the file layer sees them: the process-wide segment size, the name of
// the segment that holds a log position, the tar header of a streamed WAL archive
// entry, and the zero-filled segment file that streamed WAL is written into.
//
// The segment arithmetic itself lives in `nxdx::pure::wal`; this module gives it the
// program's error kinds and the archive layer's header type.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>

#include "common_errors.hpp"
#include "files/archive_file/tar.hpp"
#include "fs_utils/target_tree.hpp"
#include "nxdx/pure/wal.hpp"
#include "sys/sys.hpp"

namespace dorvane::files::wal_file {

using WalSegSize = ::nxdx::pure::wal::WalSegSize;
using WalError = ::nxdx::pure::wal::WalError;

// The learned segment size in bytes, or 16 MiB while none was learned.
[[nodiscard]] std::uint64_t wal_seg_size();

// Learns the segment size from one WAL data message (the long page header that begins
// a segment holds it at offset 32). Nothing happens when it is already known or the
// message is shorter than 40 bytes; a value that is no possible segment size is an
// `InvalidWalSegSize` error and leaves the size unknown.
[[nodiscard]] std::expected<void, WalError> set_wal_seg_size(std::span<const std::byte> message);

// "000000010000000000000003": the 24-digit name of the segment of `timeline` that
// holds `position`, with the process-wide segment size.
[[nodiscard]] std::string wal_file_name(std::uint64_t timeline, std::uint64_t position);

// The header of one WAL entry streamed into an archive: `size` bytes, mode 0o100600,
// a regular file, modified now. The caller sets the entry's path.
[[nodiscard]] archive_file::tar::Header new_header_for_wal(std::uint64_t size);

class WalFile {
public:
    // Creates (or truncates) the segment file at `path`, fills it with one segment of
    // zeros, moves back to its start and sets its mode to 0600 whatever the
    // file-creation mask. Returns the open file, not synced. Failures name the path:
    // `CreateFileError`, `WriteFileError`, `SeekError` or `PermissionSetError`; the
    // file stays as far as it got.
    [[nodiscard]] static std::expected<sys::Fd, common_errors::Error> create_empty(const std::filesystem::path& path);
    // The same for a segment size the caller knows.
    [[nodiscard]] static std::expected<sys::Fd, common_errors::Error> create_empty(const std::filesystem::path& path,
                                                                                  WalSegSize seg_size);
    // Fills the new, empty file `fd` (named `path` in errors) the same way.
    [[nodiscard]] static std::expected<void, common_errors::Error> fill_empty(int fd, const std::filesystem::path& path,
                                                                             WalSegSize seg_size);
};

// A private directory in which a WAL file is put together before it is moved to its
// final name in the same directory, so that the final name only ever shows a whole
// file. The directory and whatever is still in it are removed when it is released.
class StagingDir {
public:
    // Makes a new directory ".dorvane-wal-<pid>-<host>-XXXXXX" (mode 0700) inside
    // `dir`, the working directory when `dir` is empty. Staging directories that a
    // killed process of this host left in `dir` (its pid no longer runs) are removed
    // first; a running writer's, or another host's, are left alone.
    [[nodiscard]] static sys::Result<StagingDir> create(const std::filesystem::path& dir);
    // The same in the directory of `dir`, a tree of a backups directory: the staging
    // directory is made, cleaned up and removed beneath the tree's descriptor, never
    // through a link, and what is put together in it is made through `tree()`, with
    // that tree's rules.
    [[nodiscard]] static sys::Result<StagingDir> create_in(fs_utils::TargetTree& dir);
    StagingDir(StagingDir&& other) noexcept
        : path_(std::exchange(other.path_, std::nullopt)),
          parent_(std::move(other.parent_)),
          tree_(std::move(other.tree_)) {}
    StagingDir& operator=(StagingDir&&) = delete;
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    ~StagingDir();

    [[nodiscard]] const std::filesystem::path& path() const { return *path_; }
    // The tree of a staging directory made by `create_in`.
    [[nodiscard]] fs_utils::TargetTree& tree() const { return *tree_; }

private:
    explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::optional<std::filesystem::path> path_;
    sys::Fd parent_;                             // of a staging directory made by `create_in`
    std::unique_ptr<fs_utils::TargetTree> tree_;  // the same
};

}  // namespace dorvane::files::wal_file
