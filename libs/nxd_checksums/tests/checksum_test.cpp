/*
 * Tests page checksums, the check-or-fill step on one page, the walk over a relation file and the
 * list of skipped names. The page tests build on valid_page, which makes a page that passes the
 * header tests, and then change single fields or bytes. The file tests write small files to a
 * temporary directory and open them through ChecksumFile, whose first block number and iterator
 * feed checksum_block.
 */
#include <array>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nxd_checksums/checksum.hpp"
#include "nxd_checksums/checksum_file.hpp"
#include "nxd_checksums/directory_utils.hpp"
#include "nxd_checksums/locale.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = nxdx::pure::page;
using nxd_checksums::checksum_file::ChecksummablePage;
using nxd_checksums::checksum_file::ChecksumFile;
using nxd_checksums::directory_utils::checksum_block;
using nxd_checksums::directory_utils::ErrorKind;
using FileErrorKind = nxd_checksums::checksum_file::ErrorKind;
using PageArray = std::array<std::byte, pg::PAGE_SIZE>;

// The static keeps the result of the first call, so the catalogs are registered once per process
// however many tests ask. ASSERT_TRUE returns from this helper only; the calling test goes on.
void register_catalogs() {
    static const bool registered = nxd_checksums::locale::setup_tolmen().has_value();
    ASSERT_TRUE(registered);
}

// An initialised page: size-and-version 8196, a plausible upper pointer, some data.
PageArray valid_page(std::uint16_t stored_checksum = 0) {
    PageArray page{};
    // Starts after the 24-byte header. The cast keeps the low eight bits: i = 24 gives 751, stored
    // as 0xEF.
    for (std::size_t i = 24; i < page.size(); ++i) {
        page[i] = static_cast<std::byte>(i * 31 + 7);
    }
    const std::uint32_t lsn_hi = 1, lsn_lo = 0x2000;
    const std::uint16_t upper = 4000, version = pg::PAGE_SIZE_VERSION;
    std::memcpy(page.data(), &lsn_hi, 4);
    std::memcpy(page.data() + 4, &lsn_lo, 4);
    std::memcpy(page.data() + pg::PD_UPPER_OFFSET, &upper, 2);
    std::memcpy(page.data() + pg::PD_PAGESIZE_VERSION_OFFSET, &version, 2);
    pg::set_page_checksum(page, stored_checksum);
    return page;
}

TEST(PageChecksum, TwoPagesAtOnceGiveWhatEachGivesAlone) {
    // Pages of every byte value, their checksum fields set or not, at neighbouring and
    // distant block numbers.
    std::vector<PageArray> pages;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int n = 0; n < 6; ++n) {
        PageArray page = valid_page(static_cast<std::uint16_t>(n * 0x2F31));
        // The body is 8168 bytes, 1021 words of 8, so the last copy ends exactly at the page end.
        // The fixed seed gives the same pages on every run.
        for (std::size_t i = 24; i < page.size(); i += 8) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            std::memcpy(page.data() + i, &state, 8);
        }
        pages.push_back(page);
    }
    pages.push_back(PageArray{});
    for (std::size_t a = 0; a < pages.size(); ++a) {
        for (std::size_t b = 0; b < pages.size(); ++b) {
            // 131071 puts the second page on 131072, the first block of the next segment;
            // 0xFFFFFFFE lets block + 1 reach 0xFFFFFFFF without wrapping.
            for (const std::uint32_t block : {0U, 7U, 131071U, 0xFFFFFFFEU}) {
                const auto both = nxd_checksums::checksum::nxd_checksum_pages(pages[a], block, pages[b], block + 1);
                EXPECT_EQ(both[0], nxd_checksums::checksum::nxd_checksum_page(pages[a], block)) << a << " " << block;
                EXPECT_EQ(both[1], nxd_checksums::checksum::nxd_checksum_page(pages[b], block + 1)) << b << " " << block;
            }
        }
    }
}

TEST(PageChecksum, IsTheRawValueOfThePageWithItsFieldZeroedMixedWithTheBlock) {
    PageArray page = valid_page(0x1234);
    PageArray zeroed = page;
    pg::set_page_checksum(zeroed, 0);
    const std::uint32_t raw = nxd_checksums::checksum::nxd_checksum_block(zeroed);
    for (const std::uint32_t block : {0U, 1U, 131072U, 0xFFFFFFFFU}) {
        // The remainder is 0..65534, so adding 1 gives 1..65535 and never 0, which checksum_block
        // reads as no checksum stored. For raw ^ block = 65535 the result is 1.
        const auto expected = static_cast<std::uint16_t>(((raw ^ block) % 65535U) + 1U);
        EXPECT_EQ(nxd_checksums::checksum::nxd_checksum_page(page, block), expected) << block;
    }
    EXPECT_EQ(pg::page_checksum(page), 0x1234);  // the page itself is not changed
    // The raw function hashes the checksum field as it finds it, so the 0x1234 stored there
    // changes its result.
    EXPECT_NE(nxd_checksums::checksum::nxd_checksum_block(page), raw);
}

TEST(ChecksumBlock, OutcomesInOrder) {
    register_catalogs();
    {
        PageArray page{};
        ChecksummablePage p(page, true);
        auto r = checksum_block(p, 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::BlockVersionMismatch);
        EXPECT_EQ(r.error().text(), "Possibly encrypted block");
    }
    {
        // The stored checksum is not compared: a pd_upper of 0 ends the check earlier, and the
        // page stays as it was although it is writable.
        PageArray page = valid_page(0x4321);
        const std::uint16_t zero = 0;
        std::memcpy(page.data() + pg::PD_UPPER_OFFSET, &zero, 2);
        const PageArray before = page;
        ChecksummablePage p(page, true);
        auto r = checksum_block(p, 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::NewPage);
        EXPECT_EQ(r.error().text(), "New Page reached");
        EXPECT_EQ(page, before);
    }
}

TEST(ChecksumBlock, FillsAMissingChecksumThenVerifiesIt) {
    register_catalogs();
    PageArray page = valid_page(0);
    // p works on the bytes of page itself, so the filled value can be read from page and later
    // edits are seen through p.
    ChecksummablePage p(page, true);
    ASSERT_TRUE(checksum_block(p, 7).has_value());
    const std::uint16_t filled = pg::page_checksum(page);
    EXPECT_EQ(filled, nxd_checksums::checksum::nxd_checksum_page(page, 7));
    EXPECT_NE(filled, 0);

    const PageArray after_fill = page;
    ASSERT_TRUE(checksum_block(p, 7).has_value());
    EXPECT_EQ(page, after_fill);

    // 7 and 8 differ only in the low four bits, so the two mixed values lie 1 to 15 apart and
    // cannot leave the same remainder modulo 65535.
    auto wrong_block = checksum_block(p, 8);
    ASSERT_FALSE(wrong_block.has_value());
    EXPECT_EQ(wrong_block.error().kind(), ErrorKind::MismatchBlockChecksum);

    page[5000] ^= std::byte{0x40};
    auto changed = checksum_block(p, 7);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind(), ErrorKind::MismatchBlockChecksum);
    const std::uint16_t computed = nxd_checksums::checksum::nxd_checksum_page(page, 7);
    EXPECT_EQ(changed.error().text(), fmt::format("Calculated checksum ({:08X}) does not match the checksum of the "
                                                  "block ({:08X})",
                                                  computed, filled));
    EXPECT_EQ(changed.error().arg("old_checksum"), std::to_string(filled));
    // A mismatch must not replace the stored checksum: only the flipped bit differs from the
    // filled page.
    EXPECT_EQ(page, [&] {
        PageArray expected = after_fill;
        expected[5000] ^= std::byte{0x40};
        return expected;
    }());
}

TEST(ChecksumBlock, APageOfAReadOnlyFileIsNeverWritten) {
    PageArray page = valid_page(0);
    ChecksummablePage p(page, false);
    // Success does not mean that a checksum was verified: with 0 stored and no right to write, the
    // page passes and keeps its 0.
    EXPECT_TRUE(checksum_block(p, 0).has_value());
    EXPECT_EQ(pg::page_checksum(page), 0);
}

// Opening truncates an existing file, so a test can reuse a name with another size; size 0 leaves
// an empty file.
fs::path write_file(const dorvane::testing::TempDir& dir, const std::string& name, std::size_t size) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << std::string(size, '\x5A');
    return path;
}

TEST(ChecksumFile, SegmentNumbersFromTheExtension) {
    register_catalogs();
    dorvane::testing::TempDir dir;
    struct Case {
        const char* name;
        std::uint32_t first_block;
    };
    // The number after the dot times 131072 is the first block; a name without an extension counts
    // as segment 0. In std::filesystem a leading dot starts no extension, so .hidden is such a
    // name.
    for (const Case& c : {Case{"16384", 0}, Case{"16384.1", 131072}, Case{"16384.2", 262144}, Case{"16384_vm", 0},
                          Case{".hidden", 0}, Case{"16384.+3", 3 * 131072U}, Case{"1.32768", 0}}) {
        auto file = ChecksumFile::new_(write_file(dir, c.name, 8192));
        ASSERT_TRUE(file.has_value()) << c.name;
        EXPECT_EQ(file->get_first_block_number(), c.first_block) << c.name;  // 32768 × 131072 wraps to 0
    }
    // Not a number, no digits, a negative number, and 2^32, one more than 32 bits hold. Each file
    // holds a full page, so its size is not what fails.
    for (const char* bad : {"pg_internal.init", "16384.", "16384.-1", "16384.4294967296"}) {
        const fs::path path = write_file(dir, bad, 8192);
        auto file = ChecksumFile::new_(path);
        ASSERT_FALSE(file.has_value()) << bad;
        EXPECT_EQ(file.error().kind(), FileErrorKind::FileExtension) << bad;
        EXPECT_EQ(file.error().text(), "Incorrect file extension: \"" + path.string() + "\"");
    }
}

TEST(ChecksumFile, WalksWholePagesThenAShortPiece) {
    register_catalogs();
    dorvane::testing::TempDir dir;
    struct Case {
        std::size_t size;
        std::size_t pages;
        std::optional<std::size_t> short_len;
    };
    for (const Case& c : {Case{3 * 8192 + 100, 3, 100}, Case{8192, 1, std::nullopt}, Case{100, 0, 100}}) {
        for (auto open : {&ChecksumFile::new_, &ChecksumFile::open_read_only}) {
            auto file = open(write_file(dir, "16384", c.size));
            ASSERT_TRUE(file.has_value());
            auto iter = file->iter();
            std::size_t pages = 0;
            std::optional<std::size_t> short_len;
            // An empty optional ends the walk, while an error inside it is one item of the walk
            // and the loop goes on.
            while (auto item = iter.next()) {
                if (item->has_value()) {
                    ASSERT_FALSE(short_len.has_value()) << "a page after the short piece";
                    EXPECT_EQ((*item)->writable(), file->writable());
                    ++pages;
                } else {
                    EXPECT_EQ(item->error().kind(), FileErrorKind::ShortChecksumBlock);
                    // The num argument is the length of the leftover in bytes, here 100, not a
                    // block number.
                    short_len = std::stoul(item->error().arg("num"));
                    EXPECT_EQ(item->error().text(), fmt::format("Block #{} is too short to calculate checksum", *short_len));
                }
            }
            EXPECT_EQ(pages, c.pages);
            EXPECT_EQ(short_len, c.short_len);
        }
    }
}

TEST(ChecksumFile, OpeningFailures) {
    register_catalogs();
    dorvane::testing::TempDir dir;
    auto empty = ChecksumFile::new_(write_file(dir, "16384", 0));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), FileErrorKind::EmptyFile);
    EXPECT_EQ(empty.error().text(), "EmptyFile");

    auto missing = ChecksumFile::open_read_only(dir / "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), FileErrorKind::CannotReadFile);
    EXPECT_EQ(missing.error().text(), "Could not read file " + (dir / "nothing").string());

    // The error is passed by value, so missing keeps its own for the comparison below.
    const auto wrapped = nxd_checksums::directory_utils::checksum_file_error(missing.error());
    EXPECT_EQ(wrapped.kind(), ErrorKind::ChecksumFileError);
    EXPECT_EQ(wrapped.text(), missing.error().text());
    ASSERT_NE(wrapped.cause(), nullptr);
}

TEST(ChecksumFile, FilledChecksumsReachTheFile) {
    dorvane::testing::TempDir dir;
    const fs::path path = dir / "16384.1";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 2; ++i) {
            const PageArray page = valid_page(0);
            out.write(reinterpret_cast<const char*>(page.data()), page.size());
        }
    }
    {
        // file and iter are destroyed at the end of this block, before the file is read again.
        auto file = ChecksumFile::new_(path);
        ASSERT_TRUE(file.has_value());
        auto iter = file->iter();
        // The extension .1 starts the count at block 131072; counting from 0 would store checksums
        // other than those computed below.
        for (std::uint32_t block = file->get_first_block_number(); auto page = iter.next(); ++block) {
            ASSERT_TRUE(checksum_block(**page, block).has_value());
        }
    }
    std::ifstream in(path, std::ios::binary);
    for (std::uint32_t block = 131072; block < 131074; ++block) {
        PageArray page{};
        in.read(reinterpret_cast<char*>(page.data()), page.size());
        EXPECT_EQ(pg::page_checksum(page), nxd_checksums::checksum::nxd_checksum_page(page, block));
    }
}

TEST(IsSkipFile, WholeNamesOnly) {
    using nxd_checksums::directory_utils::is_skip_file;
    for (const char* name : {"pg_control", "PG_VERSION", "NXD_VERSION", "nxd-cdc.map", "pg_filenode.map",
                             "pg_internal.init", "nxd-cdc.map.temp"}) {
        EXPECT_TRUE(is_skip_file(fs::path("/data/global") / name)) << name;
    }
    // Names that only begin like a listed one, or differ in case, are not skipped.
    for (const char* name : {"pg_control.old", "pg_version", "nxd_version", "16384", "pg_filenode.map2", "global"}) {
        EXPECT_FALSE(is_skip_file(fs::path("/data/base/1") / name)) << name;
    }
}

}  // namespace
