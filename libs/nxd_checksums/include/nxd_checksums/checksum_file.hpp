// One relation segment file walked page by page for page checksums.
//
// The whole file is mapped shared, so a checksum filled into a page is written into
// the file itself (it reaches the disk when the system writes the pages back; nothing
// syncs here). `new_` maps it read-write, for filling checksums into a backup;
// `open_read_only` maps it read-only, for code that only reads pages (such as the
// files of a running server), and pages of such a file are never written.
//
// A segment's pages carry block numbers counted across the whole relation: segment
// "16384.2" starts at block 2 × 131072.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "errors/error.hpp"
#include "nxdx/pure/page.hpp"
#include "sys/mmap.hpp"

namespace nxd_checksums::checksum_file {

enum class ErrorKind { CannotMapFile, CannotReadFile, ShortChecksumBlock, FileExtension, EmptyFile };
// The variants' fields are their message arguments: `path` (CannotMapFile,
// CannotReadFile, FileExtension) and `num`, the length in bytes (ShortChecksumBlock).
using Error = ::errors::Error<ErrorKind>;

// One 8192-byte page inside the mapping of a `ChecksumFile`.
class ChecksummablePage {
public:
    ChecksummablePage(std::span<std::byte, nxdx::pure::page::PAGE_SIZE> data, bool writable)
        : data_(data), writable_(writable) {}

    [[nodiscard]] nxdx::sys::generated::PageHeaderData as_header() const {
        return nxdx::pure::page::read_header(data_);
    }
    [[nodiscard]] std::span<const std::byte, nxdx::pure::page::PAGE_SIZE> as_data() const { return data_; }
    // Only a page of a file opened with `new_` may be written.
    [[nodiscard]] bool writable() const { return writable_; }
    [[nodiscard]] std::span<std::byte, nxdx::pure::page::PAGE_SIZE> as_data_mut() { return data_; }

private:
    std::span<std::byte, nxdx::pure::page::PAGE_SIZE> data_;
    bool writable_;
};

// The pages of a `ChecksumFile` in file order. Each step gives the next page; a last
// piece shorter than a page gives `ShortChecksumBlock` (its length as `num`) and ends
// the walk.
class Iter {
public:
    Iter(std::span<std::byte> bytes, bool writable) : bytes_(bytes), writable_(writable) {}
    [[nodiscard]] std::optional<std::expected<ChecksummablePage, Error>> next();

private:
    std::span<std::byte> bytes_;
    bool writable_;
    std::size_t offset_ = 0;
};

class ChecksumFile {
public:
    // Opens and maps the segment read-write; never creates it.
    [[nodiscard]] static std::expected<ChecksumFile, Error> new_(std::filesystem::path path);
    // Opens and maps the segment read-only.
    [[nodiscard]] static std::expected<ChecksumFile, Error> open_read_only(std::filesystem::path path);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::uint32_t segment_number() const { return segment_number_; }
    [[nodiscard]] std::size_t len() const { return mapping_.size(); }
    [[nodiscard]] bool writable() const { return mapping_.writable(); }
    // Segment number × 131072, wrapping at 32 bits.
    [[nodiscard]] std::uint32_t get_first_block_number() const {
        return segment_number_ * nxdx::pure::page::RELSEG_SIZE;
    }
    [[nodiscard]] Iter iter() { return Iter(mapping_.bytes_mut(), mapping_.writable()); }

private:
    ChecksumFile(std::filesystem::path path, sys::Mapping mapping, std::uint32_t segment_number)
        : path_(std::move(path)), mapping_(std::move(mapping)), segment_number_(segment_number) {}
    [[nodiscard]] static std::expected<ChecksumFile, Error> open(std::filesystem::path path, sys::MapAccess access);

    std::filesystem::path path_;
    sys::Mapping mapping_;
    std::uint32_t segment_number_;
};

// The segment number of a relation file: its name's extension ("16384.2" gives 2;
// no extension gives 0). Fails with `FileExtension` when the extension is not a
// decimal 32-bit number ("pg_internal.init", a name ending in ".").
[[nodiscard]] std::expected<std::uint32_t, Error> segment_number(const std::filesystem::path& path);

}  // namespace nxd_checksums::checksum_file
