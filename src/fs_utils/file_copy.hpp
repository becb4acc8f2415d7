// Copying one file.
//
// File data moves with the kernel's copy (copy_file_range), falling back to reads and
// writes through a large buffer where the kernel cannot copy between the two files.
// The source is only ever opened for reading: a copy never creates or changes
// anything on the source side.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "errors/error.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/page_verifier.hpp"
#include "fs_utils/target_tree.hpp"
#include "progressbar.hpp"
#include "sys/sys.hpp"

namespace dorvane::fs_utils {

struct CopyOptions {
    // The writing of the destination to disk is started as it is written (the caller
    // makes it durable); for a file shorter than a write-back window it is left to
    // the caller's sync, which writes such files together.
    bool start_writeback = false;
    // The source does not change while it is copied (a finished backup): the copy
    // ends at the length it had when opened.
    bool fixed_source = false;
};

// Copies the contents of `from` to `to` (made new: anything already at its name fails
// the copy with EEXIST, never followed or truncated) and gives `to` the
// permission bits of `from` (a new file that the creation gave them already is left
// alone). Returns the bytes copied: unless the source is fixed, it is read to its
// end, so a file that grows meanwhile is copied as read.
[[nodiscard]] std::expected<std::uint64_t, errors::IoError> copy_file_contents(const std::filesystem::path& from,
                                                                              const std::filesystem::path& to,
                                                                              CopyOptions options = {});

// The same from `source`, already open for reading on the regular file `from` (a
// backup's file, opened without following links by `open_backup_file`).
[[nodiscard]] std::expected<std::uint64_t, errors::IoError> copy_file_contents(sys::Fd source,
                                                                              const std::filesystem::path& from,
                                                                              const std::filesystem::path& to,
                                                                              CopyOptions options = {});

// The same into `target`, from a source whose status was read when it was opened
// (`open_backup_file_with_status`) and is not read again: the destination `relative`
// is created below `target` without following a link, and whatever stands there is
// replaced (`TargetTree::create_file`).
[[nodiscard]] std::expected<std::uint64_t, errors::IoError> copy_file_contents(sys::Fd source,
                                                                              const struct ::stat& status,
                                                                              const std::filesystem::path& from,
                                                                              TargetTree& target,
                                                                              const std::filesystem::path& relative,
                                                                              CopyOptions options = {});

// The same from the file `from`, into `target` as above.
[[nodiscard]] std::expected<std::uint64_t, errors::IoError> copy_file_contents(const std::filesystem::path& from,
                                                                              TargetTree& target,
                                                                              const std::filesystem::path& relative,
                                                                              CopyOptions options = {});

// What a hashed copy wrote: its length and the XXH64 digest (seed 0) of its bytes.
struct HashedCopy {
    std::uint64_t bytes = 0;
    std::uint64_t digest = 0;
};

// Copies like `copy_file_contents` with `start_writeback`, but through a buffer of the
// worker whose bytes are hashed on the way, so that the digest is that of exactly what
// `to` holds.
[[nodiscard]] std::expected<HashedCopy, errors::IoError> copy_file_hashed(const std::filesystem::path& from,
                                                                         const std::filesystem::path& to);
// The same with `relative` made new beneath `target` (`TargetTree::create_file`). With
// `pages`, the pages of the file are checked on the way.
[[nodiscard]] std::expected<HashedCopy, errors::IoError> copy_file_hashed(const std::filesystem::path& from,
                                                                         TargetTree& target,
                                                                         const std::filesystem::path& relative,
                                                                         FilePages* pages = nullptr);

}  // namespace dorvane::fs_utils
