// A file is the segment of its name when its first page header says so: position,
// timeline (its own or an older one) and a whole segment of the size it gives.
#include "files/wal_file/segment_header.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "support/wal_segment.hpp"

namespace {

namespace segment_header = dorvane::files::wal_file::segment_header;
namespace wal_name = dorvane::files::wal_file::wal_name;
using dorvane::testing::fake_segment;
using segment_header::Mismatch;

constexpr std::size_t k_mib = 1024 * 1024;

// The view points into the caller's string, so that string must outlive it. Forty bytes end just
// after the page size field at offset 36; a shorter string gives a shorter view, as the 39-byte
// case needs.
std::span<const std::byte> start_of(const std::string& bytes) {
    return std::as_bytes(std::span(bytes)).first(std::min<std::size_t>(bytes.size(), 40));
}

TEST(SegmentHeaderTest, TheHeaderMustNameTheSegment) {
    const std::string name = "000000020000000100000003";
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t file_size;
        std::optional<Mismatch> mismatch;  // none: accepted
        // Compared in every refused case, so it stays empty unless the mismatch is OtherName.
        std::string header_name = {};
    };
    // Byte 2 is the low byte of the page header's flags, which holds the long header flag; the
    // fields behind it stay filled in.
    std::string no_long_header = fake_segment(name, 'a');
    no_long_header[2] = 0;
    std::string odd_page_size = fake_segment(name, 'a');
    // Not a power of two, as a WAL page size must be. It is copied in because the string's bytes
    // need not be aligned for a 32-bit integer.
    const std::uint32_t page = 3000;
    std::memcpy(odd_page_size.data() + 36, &page, sizeof page);
    // File size is given apart from the bytes, so the same header can be tried at 512 KiB or at 1
    // MiB and one byte. The 3 MiB case has stated and actual size agree, leaving only the stated
    // size to refuse.
    const Case cases[] = {
        {"its own", fake_segment(name, 'a'), k_mib, std::nullopt},
        {"begun on the parent timeline", fake_segment(name, 'a', {.timeline = 1}), k_mib, std::nullopt},
        {"of a newer timeline", fake_segment(name, 'a', {.timeline = 3}), k_mib, Mismatch::OtherName,
         "000000030000000100000003"},
        {"of another number", fake_segment("000000020000000100000004", 'a'), k_mib, Mismatch::OtherName,
         "000000020000000100000004"},
        {"of another 4 GiB", fake_segment("000000020000000000000003", 'a'), k_mib, Mismatch::OtherName,
         "000000020000000000000003"},
        {"shorter than its segments", fake_segment(name, 'a'), k_mib / 2, Mismatch::SizeDiffers},
        {"longer than its segments", fake_segment(name, 'a'), k_mib + 1, Mismatch::SizeDiffers},
        {"no long header", no_long_header, k_mib, Mismatch::NoHeader},
        {"a segment size no server has", fake_segment(name, 'a', {.stated = 3 * k_mib}), 3 * k_mib,
         Mismatch::NoHeader},
        {"a page size no server has", odd_page_size, k_mib, Mismatch::NoHeader},
        {"fewer bytes than a header", fake_segment(name, 'a').substr(0, 39), 39, Mismatch::NoHeader},
    };
    const auto named = wal_name::read_wal_file_name(name).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = segment_header::check_segment(named, start_of(c.bytes), c.file_size);
        // Must stop the test on a difference: the lines below read the value or the error
        // according to this outcome.
        ASSERT_EQ(checked.has_value(), !c.mismatch.has_value());
        if (checked) {
            EXPECT_EQ(checked->system_identifier, dorvane::testing::k_test_system);
            EXPECT_EQ(checked->seg_size, k_mib);
            continue;
        }
        EXPECT_EQ(checked.error().what, *c.mismatch);
        EXPECT_EQ(checked.error().header_name, c.header_name);
    }
}

}  // namespace
