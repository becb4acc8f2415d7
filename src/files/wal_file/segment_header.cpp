/*
 * Decides from a file's first bytes and its size whether it is the WAL segment its name says.
 * `read_long_header` copies the fields from fixed offsets, and `check_segment` tests them in
 * steps, each relying on the one before: plausible sizes first, then the file size, then position
 * and timeline. A mismatch carries the header whenever one was read.
 */
#include "files/wal_file/segment_header.hpp"

#include <bit>
#include <cstring>

namespace dorvane::files::wal_file::segment_header {

namespace {

namespace wal = ::nxdx::pure::wal;

// The flag of a page's info bits that says the long header follows.
constexpr std::uint16_t k_long_header_flag = 0x0002;

template <class T>
T field(std::span<const std::byte> bytes, std::size_t offset) {
    // Copying bytes avoids a misaligned read, since the span may begin at any address. The caller
    // must have checked that the field lies within the span.
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

std::optional<LongPageHeader> read_long_header(std::span<const std::byte> bytes) {
    // The last field read starts at 36 and takes 4 bytes, so 40 bytes cover all the reads below.
    if (bytes.size() < k_long_header_size) {
        return std::nullopt;
    }
    // The server writes its headers in the machine's byte order, which is this one's.
    LongPageHeader h{
        .magic = field<std::uint16_t>(bytes, 0),
        .info = field<std::uint16_t>(bytes, 2),
        .timeline = field<std::uint32_t>(bytes, 4),
        .page_address = field<std::uint64_t>(bytes, 8),
        .system_identifier = field<std::uint64_t>(bytes, 24),
        .seg_size = field<std::uint32_t>(bytes, 32),
        .block_size = field<std::uint32_t>(bytes, 36),
    };
    if ((h.info & k_long_header_flag) == 0) {
        return std::nullopt;
    }
    return h;
}

std::expected<LongPageHeader, SegmentMismatch> check_segment(const wal_name::WalFileName& name,
                                                             std::span<const std::byte> first,
                                                             std::uint64_t file_size) {
    const auto header = read_long_header(first);
    if (!header) {
        return std::unexpected(SegmentMismatch{Mismatch::NoHeader, std::nullopt, {}});
    }
    const auto seg_size = wal::WalSegSize::new_(header->seg_size);
    const bool page_size_possible = std::has_single_bit(header->block_size) && header->block_size >= 1024 &&
                                    header->block_size <= 65536;
    // The segment size is tested first because the modulo uses it. With 16 MiB segments, address
    // 0x5000000 is a multiple of 0x1000000 and passes, while 0x5002000 is a later page and fails.
    if (!seg_size || !page_size_possible || header->page_address % seg_size->bytes() != 0 || header->timeline == 0) {
        return std::unexpected(SegmentMismatch{Mismatch::NoHeader, header, {}});
    }
    if (file_size != seg_size->bytes()) {
        return std::unexpected(SegmentMismatch{Mismatch::SizeDiffers, header, {}});
    }
    // Address 0x5000000 divided by 0x1000000 gives segment 5.
    const std::uint64_t segment = header->page_address / seg_size->bytes();
    const auto named = name.segment_number(*seg_size);
    // A header on timeline 1 in a file named for timeline 2 passes, as a new timeline's first
    // segment may; timeline 3 in that file does not.
    if (!named || *named != segment || header->timeline > name.timeline) {
        return std::unexpected(SegmentMismatch{Mismatch::OtherName, header,
                                               wal_name::segment_name(header->timeline, segment, *seg_size)});
    }
    return *header;
}

}  // namespace dorvane::files::wal_file::segment_header
