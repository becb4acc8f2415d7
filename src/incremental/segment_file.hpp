// A relation segment read page by page for the incremental copy.
//
// The file is opened read-only and read with positioned reads, never mapped: the
// server may shorten a segment of the running cluster while it is read (a vacuum
// that truncates a table), and a read past the new end then simply comes back short,
// where a mapping would kill the process. Nothing here ever writes the file.
//
// It opens exactly where a page-checksum file opens: a file that can be opened, is not
// empty and whose name has no extension or a decimal one ("16384.2" is segment 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "errors/error.hpp"
#include "nxd_checksums/checksum_file.hpp"
#include "nxdx/pure/page.hpp"
#include "sys/sys.hpp"

namespace dorvane::incremental::bitmap {

using PageBuffer = std::span<std::byte, nxdx::pure::page::PAGE_SIZE>;

class SegmentFile {
public:
    // Failures, as for a page-checksum file: `CannotReadFile` (open or status),
    // `FileExtension`, `EmptyFile`.
    [[nodiscard]] static std::expected<SegmentFile, nxd_checksums::checksum_file::Error> open(
        std::filesystem::path path);
    // The same over `fd`, already open for reading on `path` (a backup's file opened
    // without following links); only the extension and the status are checked.
    [[nodiscard]] static std::expected<SegmentFile, nxd_checksums::checksum_file::Error> open(
        std::filesystem::path path, sys::Fd fd);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::uint32_t segment_number() const { return segment_number_; }
    // Segment number × 131072, wrapping at 32 bits.
    [[nodiscard]] std::uint32_t get_first_block_number() const {
        return segment_number_ * nxdx::pure::page::RELSEG_SIZE;
    }
    // The length when the file was opened.
    [[nodiscard]] std::uint64_t len() const { return len_; }
    // Pages at that length, a short last piece counted as one.
    [[nodiscard]] std::uint64_t item_count() const {
        return (len_ + nxdx::pure::page::PAGE_SIZE - 1) / nxdx::pure::page::PAGE_SIZE;
    }

    // Reads item `index` into `out`: 8192 for a whole page, fewer for a short last
    // piece (the rest of `out` is zeroed), 0 past the end of the file.
    [[nodiscard]] std::expected<std::size_t, ::errors::IoError> read_item(std::uint64_t index, PageBuffer out) const;

private:
    SegmentFile(std::filesystem::path path, sys::Fd fd, std::uint64_t len, std::uint32_t segment_number)
        : path_(std::move(path)), fd_(std::move(fd)), len_(len), segment_number_(segment_number) {}

    std::filesystem::path path_;
    sys::Fd fd_;
    std::uint64_t len_;
    std::uint32_t segment_number_;
};

}  // namespace dorvane::incremental::bitmap
