/*
 * Checks the WAL segment size and what depends on it: segment file names, the size learned from a
 * stream's first bytes, newly created segment files and the tar header for a segment. The learned
 * size lives in a cell shared by the whole process, which the functions called without a size
 * read. Tests that touch the cell therefore reset it first, so that their order doesn't matter.
 */
#include "nxdx/pure/wal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace wal = nxdx::pure::wal;
constexpr std::uint64_t MiB = 1024 * 1024;

// Dereferences without a check, so pass only a power of two from 1 MiB to 1 GiB.
wal::WalSegSize seg(std::uint64_t bytes) { return *wal::WalSegSize::new_(bytes); }

// The first bytes of a WAL data message: a long page header with `seg_size` at 32.
std::array<std::byte, 40> long_header(std::uint32_t seg_size) {
    std::array<std::byte, 40> bytes{};
    std::memcpy(bytes.data() + 32, &seg_size, sizeof seg_size);
    return bytes;
}

TEST(WalSegSize, OnlyPowersOfTwoFromOneMibToOneGib) {
    for (const std::uint64_t ok : {MiB, 2 * MiB, 16 * MiB, 64 * MiB, 1024 * MiB}) {
        EXPECT_TRUE(wal::WalSegSize::new_(ok).has_value()) << ok;
    }
    // 3 MiB lies within the range but is no power of two; 2048 MiB is a power of two but above the
    // range.
    for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{8192}, MiB - 1, 3 * MiB,
                                    16 * MiB + 8192, 2048 * MiB, 4096 * MiB, ~std::uint64_t{0}}) {
        auto size = wal::WalSegSize::new_(bad);
        ASSERT_FALSE(size.has_value()) << bad;
        EXPECT_EQ(size.error().key(), "invalid_wal_seg_size");
        EXPECT_EQ(size.error().arg("size"), std::to_string(bad));
    }
}

TEST(WalFileName, NamesSegmentsForEachSize) {
    struct Case {
        std::uint64_t timeline;
        std::uint64_t position;
        std::uint64_t seg_size;
        const char* name;
    };
    // A name is the timeline, the position's high 32 bits, and its low 32 bits divided by the
    // segment size, each in at least eight hex digits. For 0x1C0000000 at 1 GiB, the high part is
    // 1 and 0xC0000000 / 0x40000000 is 3. Eight digits is a minimum: timeline 0x1FFFFFFFF takes
    // nine and makes the name 25 characters long.
    for (const Case& c : {
             Case{1, 0x300A028, 16 * MiB, "000000010000000000000003"},
             Case{1, 0x100000000, 16 * MiB, "000000010000000100000000"},
             Case{1, 0xFFFFFFFF, 16 * MiB, "0000000100000000000000FF"},
             Case{0x2A, 0x16B374D848, 16 * MiB, "0000002A00000016000000B3"},
             Case{1, 0x10000000, MiB, "000000010000000000000100"},
             Case{1, 0xFFFFF, MiB, "000000010000000000000000"},
             Case{1, 0x100000, MiB, "000000010000000000000001"},
             Case{1, 0x1C0000000, 1024 * MiB, "000000010000000100000003"},
             Case{0x1FFFFFFFF, 0, 16 * MiB, "1FFFFFFFF0000000000000000"},
         }) {
        EXPECT_EQ(wal::wal_file_name(c.timeline, c.position, seg(c.seg_size)), c.name);
    }
}

TEST(WalSegSizeCell, LearnsOnceFromALongHeader) {
    wal::reset_wal_seg_size_for_tests();
    EXPECT_FALSE(wal::wal_seg_size_is_set());
    // An unset cell reads as 16 MiB, which the two-argument `wal_file_name` below relies on.
    EXPECT_EQ(wal::wal_seg_size().bytes(), 16 * MiB);
    EXPECT_EQ(wal::wal_file_name(1, 0x300A028), "000000010000000000000003");

    const auto header = long_header(MiB);
    // The size field ends at byte 36, yet 39 bytes still teach nothing: the whole 40-byte header
    // must be there. Short input counts as success, not as an error.
    ASSERT_TRUE(wal::set_wal_seg_size(std::span(header).first(39)).has_value());  // too short: ignored
    EXPECT_FALSE(wal::wal_seg_size_is_set());

    // An impossible size is refused and leaves the cell unset.
    for (const std::uint32_t bad : {0U, 12345U, 3U * 1024 * 1024, 0x80000000U}) {
        const auto wrong = long_header(bad);
        auto set = wal::set_wal_seg_size(wrong);
        ASSERT_FALSE(set.has_value()) << bad;
        EXPECT_EQ(set.error().kind(), wal::WalErrorKind::InvalidWalSegSize);
        EXPECT_FALSE(wal::wal_seg_size_is_set());
    }

    ASSERT_TRUE(wal::set_wal_seg_size(header).has_value());
    EXPECT_EQ(wal::wal_seg_size().bytes(), MiB);
    // Position 0x100000 is exactly 1 MiB, so it opens segment 1 here; under the 16 MiB default it
    // would still fall in segment 0.
    EXPECT_EQ(wal::wal_file_name(1, 0x100000), "000000010000000000000001");
    const auto other = long_header(64 * MiB);
    ASSERT_TRUE(wal::set_wal_seg_size(other).has_value());  // already set: no change
    EXPECT_EQ(wal::wal_seg_size().bytes(), MiB);
    wal::reset_wal_seg_size_for_tests();
}

TEST(EmptyWalSegment, IsAZeroFilledOwnerOnlyFileOfTheSegmentSize) {
    dorvane::testing::TempDir dir;
    const fs::path path = dir / "000000010000000000000001";
    {
        // The temporary stream closes at the end of this statement, so the old content is on file
        // before the mode is widened to 0777. The call under test must then both replace the
        // content and narrow the mode.
        std::ofstream(path) << "old content that must go";
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    }
    // The mask belongs to the whole process, so it is put back right after the call, before a
    // failing assertion can leave the test.
    const mode_t old_mask = ::umask(0);  // the mode is 0600 whatever the mask
    wal::reset_wal_seg_size_for_tests();
    auto file = wal::create_empty_segment(path);
    ::umask(old_mask);
    ASSERT_TRUE(file.has_value()) << file.error().io.text();

    struct ::stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100600));
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 16 * MiB);
    // The returned file writes at offset 0.
    ASSERT_EQ(::write(file->get(), "WAL", 3), 3);
    std::ifstream in(path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The size is unchanged after the write, so the three bytes replaced zeros instead of being
    // appended.
    ASSERT_EQ(content.size(), 16 * MiB);
    EXPECT_EQ(content.substr(0, 3), "WAL");
    EXPECT_EQ(content.find_first_not_of('\0', 3), std::string::npos);

    // The path already holds a 16 MiB segment; an explicit size takes the place of the cell's and
    // the file is made anew at 64 MiB.
    auto bigger = wal::create_empty_segment(path, seg(64 * MiB));
    ASSERT_TRUE(bigger.has_value());
    EXPECT_EQ(fs::file_size(path), 64 * MiB);

    // The parent directory "no" doesn't exist, so the failure is reported for the creating step.
    auto missing_dir = wal::create_empty_segment(dir / "no" / "such");
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().step, wal::SegmentStep::Create);
}

TEST(WalArchiveHeader, CarriesSizeModeTimeAndType) {
    const auto header = wal::new_header_for_wal(16 * MiB, 1700000000);
    const char* h = reinterpret_cast<const char*>(header.data());
    // Compared by length, because a C string comparison would stop at the first zero byte.
    EXPECT_EQ(std::string(h, 100), std::string(100, '\0'));  // no path
    EXPECT_STREQ(h + 100, "0100600");
    // Numbers are octal text, zero-padded to eleven digits: 16 MiB is 2^24, octal 100000000.
    EXPECT_STREQ(h + 124, "00100000000");
    EXPECT_STREQ(h + 136, "14524770400");
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(std::string(h + 257, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(std::string(h + 148, 8), std::string(8, '\0'));  // checksum left to the writer

    // Without a time argument the header carries the current time; the five-second tolerance
    // allows for the clock moving on between the two readings.
    const auto now = wal::new_header_for_wal(1);
    const long mtime = std::strtol(reinterpret_cast<const char*>(now.data()) + 136, nullptr, 8);
    EXPECT_NEAR(static_cast<double>(mtime), static_cast<double>(std::time(nullptr)), 5.0);
}

}  // namespace
