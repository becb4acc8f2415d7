// The long page header that begins every WAL segment, and whether a file is the
// segment its name says.
//
// The first page of a segment carries, besides the short header of every page, the
// system identifier of the cluster that wrote it, the segment size and the page size.
// Its page address is the log position where the segment begins, and its timeline the
// one in force there: the segment's own timeline, or an older one for the first
// segment of a timeline, which the server begins with a copy of its parent's last
// segment up to the switch point.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "files/wal_file/wal_name.hpp"

namespace dorvane::files::wal_file::segment_header {

inline constexpr std::size_t k_long_header_size = 40;

struct LongPageHeader {
    std::uint16_t magic = 0;
    std::uint16_t info = 0;
    std::uint32_t timeline = 0;
    std::uint64_t page_address = 0;
    std::uint64_t system_identifier = 0;
    std::uint32_t seg_size = 0;
    std::uint32_t block_size = 0;
};

// The header at the start of `bytes`; none when they are fewer than 40 or the page
// does not say it has the long header.
[[nodiscard]] std::optional<LongPageHeader> read_long_header(std::span<const std::byte> bytes);

// Why a file is not the segment of its name.
enum class Mismatch {
    NoHeader,     // no long header, or one with a segment or page size no server has
    SizeDiffers,  // the file is not one whole segment of the size its header gives
    OtherName,    // the header's position or timeline is another segment's
};

struct SegmentMismatch {
    Mismatch what = Mismatch::NoHeader;
    std::optional<LongPageHeader> header;
    // For `OtherName`: the segment the header names ("000000010000000000000005").
    std::string header_name;
};

// Checks that a file of `file_size` bytes beginning with `first` holds the segment
// `name` (a segment or a partial one; both are whole segments): its long header
// gives a segment size the server can have, equal to the file's size, and a page
// address where that segment begins, on the segment's timeline or an older one (the
// caller checks an older one against the timeline's history). Returns the header.
[[nodiscard]] std::expected<LongPageHeader, SegmentMismatch> check_segment(const wal_name::WalFileName& name,
                                                                           std::span<const std::byte> first,
                                                                           std::uint64_t file_size);

}  // namespace dorvane::files::wal_file::segment_header
