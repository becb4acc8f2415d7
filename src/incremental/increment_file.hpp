// The records of an increment file.
//
// An increment file is a plain sequence of records, one per written page, in
// ascending page number, with no header, count or terminator; an empty file holds no
// page. A record is 8218 bytes of fixed-width little-endian integers:
//
//   offset  width  field
//        0      8  page number within the segment file (u64)
//        8      4  page log position, high half (u32)
//       12      4  page log position, low half (u32)
//       16      2  page checksum (u16)
//       18      8  number of 4-byte data words that follow (u64), 2048 when written here
//       26   8192  the page's bytes exactly as they stand in the segment file
//
// The reader takes a record whole before handing it out, so a file that stops inside
// a record never yields a partial page.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "files/archive_file/page_signature.hpp"
#include "incremental/bitmap_error.hpp"
#include "nxdx/pure/page.hpp"

namespace dorvane::incremental::bitmap {

static_assert(std::endian::native == std::endian::little, "page words are stored as they lie in memory");

inline constexpr std::uint64_t k_page_words = nxdx::pure::page::PAGE_SIZE / 4;
inline constexpr std::size_t k_record_header_size = 26;
inline constexpr std::size_t k_record_size = k_record_header_size + nxdx::pure::page::PAGE_SIZE;
// Pages in one relation segment file: 1 GiB of 8 KiB pages.
inline constexpr std::uint64_t k_pages_per_segment = 131072;

struct SerializedPage {
    std::uint64_t page_number = 0;
    PageSignature page_signature;
    // How many 4-byte words of `data` the record holds: 2048 in every record this
    // program writes; a record read from elsewhere may state fewer.
    std::uint64_t words = k_page_words;
    std::array<std::byte, nxdx::pure::page::PAGE_SIZE> data{};

    // A record of 8192 zero bytes with the all-zero signature: a page never
    // initialised, or the short last piece of a segment.
    [[nodiscard]] static SerializedPage zeroed(std::uint64_t page_number) {
        SerializedPage page;
        page.page_number = page_number;
        return page;
    }
    [[nodiscard]] std::span<const std::byte> bytes() const { return std::span(data).first(words * 4); }
};

// The 8218 bytes of a whole-page record (`words` must be 2048).
[[nodiscard]] std::array<std::byte, k_record_size> encode_record(const SerializedPage& page);

// Appends one record to the increment file behind `fd`. Failure: `WriteIncrementalFile`.
[[nodiscard]] std::expected<void, Error> write_record(int fd, const SerializedPage& page,
                                                      const std::filesystem::path& path);

// Reads the records of an increment file through a buffer of 8192 bytes. Does not own
// the descriptor.
class IncrementReader {
public:
    IncrementReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)), buffer_(8192) {}

    // The next record, or none when the file ends exactly at a record boundary.
    // Failures: `UnexpectedEndOfIncrementalFile` when it ends inside a record,
    // `Deserialization` for a read error, a record stating more than 2048 words or a
    // page number of 131,072 or more (beyond one relation segment).
    [[nodiscard]] std::expected<std::optional<SerializedPage>, Error> next();

private:
    // Fills `out` from the file; returns how many bytes it got (fewer only at the end).
    [[nodiscard]] std::expected<std::size_t, ::errors::IoError> read_exact(std::span<std::byte> out);

    int fd_;
    std::filesystem::path path_;
    std::vector<std::byte> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace dorvane::incremental::bitmap
