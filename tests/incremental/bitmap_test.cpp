// Page bitmaps, the increment record format, and the writing and applying of increments.
#include "incremental/bitmap.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "incremental/pages.hpp"
#include "support/temp_dir.hpp"
#include "sys/sys.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::incremental::FileLocation;
using dorvane::testing::TempDir;
using namespace dorvane::incremental::bitmap;
using namespace dorvane::testing::pages;

// Fails with an exception when the page does not pass checksum_block, so `page` must either carry
// the right checksum for `block` or carry none at all.
std::uint16_t checksum_of(const Page& page, std::uint32_t block) { return checksum_block(page, block).value(); }

// Writes the bitmap's increment of `segment` into `increment`; the record count or the error.
std::expected<std::uint64_t, Error> write_increment_of(const Bitmap& bitmap, const fs::path& segment,
                                                       const fs::path& increment) {
    auto file = SegmentFile::open(segment);
    EXPECT_TRUE(file.has_value());
    // O_TRUNC matters because tests reuse one path: a run that writes one record over an earlier
    // run of three would otherwise leave two old records behind it, and the file size checks would
    // fail.
    auto fd = sys::open(increment, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd.has_value());
    return bitmap.write_modified_pages(fd->get(), increment, *file);
}

// Applies an increment file to `target` through the reader, as a restore would. The target is
// created when missing but not truncated, since the pages the increment does not name must keep
// their bytes.
std::expected<void, Error> apply(const fs::path& increment, const fs::path& target) {
    auto in = sys::open(increment, O_RDONLY);
    auto out = sys::open(target, O_RDWR | O_CREAT, 0644);
    EXPECT_TRUE(in.has_value() && out.has_value());
    IncrementReader reader(in->get(), increment);
    return Bitmap::apply_modified_pages(out->get(), target, reader);
}

// Pins the record layout byte by byte, so that a change that encodes and decodes consistently but
// breaks existing increment files still fails. Integers are little-endian: page number
// 0x0102030405060708 starts with 0x08.
TEST(IncrementRecord, GoldenBytes) {
    SerializedPage record;
    record.page_number = 0x0102030405060708ULL;
    record.page_signature = {Lsn{0x11223344, 0x55667788}, 0xABCD};
    for (std::size_t i = 0; i < record.data.size(); ++i) {
        // The pattern repeats after 251 bytes, which shares no factor with the header's 26 bytes
        // or with powers of two, so data shifted by such a distance does not match by accident.
        record.data[i] = static_cast<std::byte>(i % 251);
    }
    const auto bytes = encode_record(record);
    // The header takes 8 bytes of page number, 4 + 4 of log position, 2 of checksum and 8 of word
    // count, 26 in all; 26 + 8192 data bytes = 8218.
    ASSERT_EQ(bytes.size(), 8218u);
    const std::uint8_t header[26] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // page number
                                     0x44, 0x33, 0x22, 0x11,                          // log position, high
                                     0x88, 0x77, 0x66, 0x55,                          // log position, low
                                     0xCD, 0xAB,                                      // checksum
                                     0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; // 2048 words
    for (std::size_t i = 0; i < 26; ++i) {
        EXPECT_EQ(bytes[i], std::byte{header[i]}) << "byte " << i;
    }
    for (std::size_t i = 0; i < 8192; ++i) {
        ASSERT_EQ(bytes[26 + i], static_cast<std::byte>(i % 251)) << "data byte " << i;
    }

    // Read back with a page number a segment can hold; the reader refuses others.
    record.page_number = k_pages_per_segment - 1;
    TempDir dir;
    // Two equal records are written so that the reader must also find where the second one starts;
    // the checks below look at that second one.
    write_increment(dir / "r_incremental", {record, record});
    const auto back = read_increment(dir / "r_incremental");
    EXPECT_FALSE(back.error.has_value());
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[1].page_number, record.page_number);
    EXPECT_EQ(back.records[1].page_signature, record.page_signature);
    EXPECT_EQ(back.records[1].data, record.data);
}

// An increment has no trailer that tells its end, so the end of the file is a clean end exactly at
// a record boundary and an error anywhere inside a record.
TEST(IncrementRecord, CutShortOrOversizedRecordIsAnError) {
    TempDir dir;
    const auto record = encode_record(SerializedPage::zeroed(3));
    struct Case {
        // 0 ends cleanly after the first record, 10 stops inside the log position, 26 has the
        // whole header but no data, and 8217 lacks the last byte.
        std::size_t keep;  // bytes of the second record kept
        std::optional<ErrorKind> error;
    };
    for (const Case c : {Case{0, std::nullopt}, Case{10, ErrorKind::UnexpectedEndOfIncrementalFile},
                         Case{26, ErrorKind::UnexpectedEndOfIncrementalFile},
                         Case{8217, ErrorKind::UnexpectedEndOfIncrementalFile}}) {
        std::vector<std::byte> bytes(record.begin(), record.end());
        bytes.insert(bytes.end(), record.begin(), record.begin() + static_cast<std::ptrdiff_t>(c.keep));
        write_file(dir / "i", bytes);
        const auto read = read_increment(dir / "i");
        // The whole record before the cut is still delivered; the error comes after it, not in its
        // place.
        EXPECT_EQ(read.records.size(), 1u) << c.keep;
        ASSERT_EQ(read.error.has_value(), c.error.has_value()) << c.keep;
        if (c.error) {
            EXPECT_EQ(read.error->kind(), *c.error);
            EXPECT_EQ(read.error->key(), "unexpected_end_of_incremental_file");
        }
    }
    // A record stating more words than a page holds would spill into the next page.
    auto big = record;
    // The word count is the little-endian 8 byte field at offset 18, after 8 + 8 + 2 bytes. Bytes
    // 01 08 make 0x0801 = 2049 words of 4 bytes, 8196 bytes, which is 4 more than a page.
    big[18] = std::byte{0x01};
    big[19] = std::byte{0x08};  // 2049 words
    write_file(dir / "i", std::vector<std::byte>(big.begin(), big.end()));
    const auto read = read_increment(dir / "i");
    ASSERT_TRUE(read.error.has_value());
    EXPECT_EQ(read.error->kind(), ErrorKind::Deserialization);
}

// A page number beyond one relation segment would make applying the increment grow
// the target far past a segment (up to 2^64 pages of a sparse file).
TEST(IncrementRecord, PageNumbersBeyondOneSegmentAreRefused) {
    TempDir dir;
    // The values stand on both sides of the limit: first and last page of a segment, the first
    // page past it, one far beyond, and the largest number the field can hold.
    for (const std::uint64_t page : {std::uint64_t{0}, k_pages_per_segment - 1, k_pages_per_segment,
                                     std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        SCOPED_TRACE(page);
        const auto record = encode_record(SerializedPage::zeroed(page));
        write_file(dir / "i", std::vector<std::byte>(record.begin(), record.end()));
        const auto read = read_increment(dir / "i");
        const fs::path target = dir / "target";
        // The target goes away before each round, so its size afterwards tells what this one apply
        // wrote.
        std::filesystem::remove(target);
        const auto applied = apply(dir / "i", target);
        if (page < k_pages_per_segment) {
            EXPECT_FALSE(read.error.has_value());
            ASSERT_TRUE(applied.has_value());
            // A page lands at page * 8192, so one record for the last page, 131071, makes a file
            // of 131072 * 8192 bytes, with a gap before it.
            EXPECT_EQ(std::filesystem::file_size(target), (page + 1) * 8192);
        } else {
            ASSERT_TRUE(read.error.has_value());
            EXPECT_EQ(read.error->kind(), ErrorKind::Deserialization);
            ASSERT_FALSE(applied.has_value());
            EXPECT_EQ(applied.error().kind(), ErrorKind::Deserialization);
            // The helper's open creates the file, so a size of 0 shows that the record was refused
            // before anything was written.
            EXPECT_EQ(std::filesystem::file_size(target), 0u);
        }
    }
    EXPECT_EQ(k_pages_per_segment * 8192, std::uint64_t{1} << 30);
}

// Covers the order of the checks too: a page may be wrong in several ways at once, and the kind
// reported is that of the first check it fails.
TEST(ChecksumBlock, JudgesPagesWithoutChangingThem) {
    const Page good = make_page(Lsn{1, 0x100}, 7, 42);
    // Computed by the page library itself, so the expected value does not come from the function
    // under test.
    const std::uint16_t stored = nxdx::pure::page::page_checksum(good);
    EXPECT_EQ(checksum_block(good, 42).value(), stored);

    // The last argument leaves the checksum field unset. Such a page has nothing to compare with,
    // so the computed checksum is returned instead of a mismatch.
    Page unset = make_page(Lsn{1, 0x100}, 7, 42, false);
    const Page before = unset;
    EXPECT_EQ(checksum_block(unset, 42).value(), stored);  // data checksums off
    // The page is compared whole: a check that filled in the absent checksum, or altered the field
    // while computing, would fail here.
    EXPECT_EQ(unset, before);

    // An ASSERT in the lambda returns from the lambda alone, so the cases after a failing one
    // still run.
    auto expect_error = [](const Page& page, ChecksumErrorKind kind) {
        auto result = checksum_block(page, 42);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), kind);
    };
    // An all-zero page has a zero version as well, yet it counts as new: the upper offset is
    // looked at before the version. `no_upper` below shows that a zero upper offset is enough.
    expect_error(Page{}, ChecksumErrorKind::NewPage);
    Page version_zero = good;
    // The edit also makes the stored checksum wrong, so this kind shows that the version is judged
    // before the checksum.
    std::memset(version_zero.data() + nxdx::pure::page::PD_PAGESIZE_VERSION_OFFSET, 0, 2);
    expect_error(version_zero, ChecksumErrorKind::BlockVersionMismatch);
    Page other_version = good;
    // The low byte holds the layout version and the high byte belongs to the page size, so the
    // size stays right and just the version is foreign.
    other_version[nxdx::pure::page::PD_PAGESIZE_VERSION_OFFSET] = std::byte{0x05};
    expect_error(other_version, ChecksumErrorKind::BlockVersionMismatch);
    Page no_upper = good;
    std::memset(no_upper.data() + nxdx::pure::page::PD_UPPER_OFFSET, 0, 2);
    expect_error(no_upper, ChecksumErrorKind::NewPage);

    // The block number is mixed into the checksum, so an intact page found at the wrong place is
    // caught: written for block 42, it fails as block 43.
    auto wrong_block = checksum_block(good, 43);
    ASSERT_FALSE(wrong_block.has_value());
    EXPECT_EQ(wrong_block.error().kind(), ChecksumErrorKind::MismatchBlockChecksum);
    EXPECT_EQ(wrong_block.error().old_checksum(), stored);
    // `unset` has the same contents without a stored checksum, so it yields the sum for block 43,
    // where `good` would give the mismatch again.
    EXPECT_EQ(wrong_block.error().new_checksum(), checksum_of(unset, 43));
    EXPECT_EQ(wrong_block.error().text(), "MismatchBlockChecksum");
}

TEST(BitmapFromCdc, InvertsTheServerMapAndChecksItsLength) {
    TempDir dir;
    const fs::path segment = dir / "data/base/5/16390";
    write_pages(segment, {make_page(Lsn{1, 1}, 1, 0), make_page(Lsn{1, 2}, 2, 1), make_page(Lsn{1, 3}, 3, 2)});
    // One bit per page of a segment: 16384 bytes * 8 = 131072 pages. In the server map a set bit
    // means changed, in the Bitmap it means unchanged.
    std::vector<std::byte> map(16384, std::byte{0});
    // Bit 0 of byte 0 stands for page 0, so page 0 is the one changed page of this map.
    map[0] = std::byte{0x01};
    PageMaps maps{{segment, map}};

    // The result has two layers: the outer one fails on a malformed map, the inner one is empty
    // when the maps have no entry for the file.
    auto bitmap = Bitmap::from_cdc(segment, maps);
    ASSERT_TRUE(bitmap.has_value() && bitmap->has_value());
    EXPECT_FALSE((*bitmap)->is_set(0));
    EXPECT_TRUE((*bitmap)->is_set(1));
    EXPECT_TRUE((*bitmap)->is_set(131071));
    EXPECT_FALSE((*bitmap)->is_set(131072));  // past the bitmap: always written
    // Of the segment's three pages just page 0 has a clear bit, so one record comes out; the set
    // bits past the file's end add nothing.
    EXPECT_EQ(write_increment_of(**bitmap, segment, dir / "inc").value(), 1u);
    const auto read = read_increment(dir / "inc");
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].page_number, 0u);
    EXPECT_EQ(read.records[0].page_signature.lsn, (Lsn{1, 1}));

    // One byte short, far too short, and longer by 4 bytes. Together with the accepted 16392 =
    // 16384 + 8 below, they show that enough length alone does not suffice: 16388 is refused.
    for (std::size_t length : {std::size_t{16383}, std::size_t{8}, std::size_t{16388}}) {
        PageMaps bad{{segment, std::vector<std::byte>(length)}};
        auto result = Bitmap::from_cdc(segment, bad);
        ASSERT_FALSE(result.has_value()) << length;
        EXPECT_EQ(result.error().kind(), ErrorKind::IncorrectCdcData);
        EXPECT_EQ(result.error().key(), "incorrect_cdc_data");
    }
    PageMaps longer{{segment, std::vector<std::byte>(16392)}};
    EXPECT_TRUE(Bitmap::from_cdc(segment, longer).value().has_value());
    // A segment absent from the maps is no error: the caller gets an empty optional and must
    // choose another way to copy the file.
    EXPECT_FALSE(Bitmap::from_cdc(dir / "data/base/5/16391", maps).value().has_value());

    // Inside a tablespace the key starts at the version directory.
    PageMaps tablespace{{"PG_14_202107181/16384/16390", map}};
    auto found = Bitmap::from_cdc("/data/pg_tblspc/16400/PG_14_202107181/16384/16390", tablespace);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_FALSE((*found)->is_set(0));
}

class ChainTest : public ::testing::Test {
protected:
    // The chain: a full backup F and an incremental I, both holding base/5.
    std::vector<FileLocation> locations() const {
        // The order is the search order: each entry pairs a backup's root with the directory in it
        // that corresponds to the segment's own.
        return {{dir_ / "F", dir_ / "F/base/5"}, {dir_ / "I", dir_ / "I/base/5"}};
    }
    // An empty result means that no bitmap can be trusted to describe the segment and that the
    // file has to be copied whole.
    std::optional<Bitmap> from_files(const fs::path& segment) const {
        auto file = SegmentFile::open(segment);
        EXPECT_TRUE(file.has_value());
        const auto places = locations();
        return Bitmap::from_files(segment.filename().string(), places, nullptr, *file);
    }

    TempDir dir_;
};

TEST_F(ChainTest, FromFilesComparesEveryPageWithTheChain) {
    const std::vector<Page> pages{make_page(Lsn{1, 1}, 1, 0), make_page(Lsn{1, 2}, 2, 1), make_page(Lsn{1, 3}, 3, 2)};
    write_pages(dir_ / "F/base/5/16390", pages);
    const fs::path live = dir_ / "data/16390";

    write_pages(live, pages);
    auto same = from_files(live);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(same->is_set(0) && same->is_set(1) && same->is_set(2));
    // Past the end of the file the bit stays clear, so a page that appeared there would count as
    // changed instead of being skipped.
    EXPECT_FALSE(same->is_set(3));
    EXPECT_EQ(write_increment_of(*same, live, dir_ / "inc").value(), 0u);
    // An increment has no header of its own, so no changed pages means a file of zero bytes.
    EXPECT_EQ(fs::file_size(dir_ / "inc"), 0u);

    auto changed = pages;
    // The log position moves from 1/2 to 2/0 while the other arguments stay, so it is the page's
    // signature that marks it as changed.
    changed[1] = make_page(Lsn{2, 0}, 2, 1);
    write_pages(live, changed);
    auto one = from_files(live);
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->is_set(0) && !one->is_set(1) && one->is_set(2));
    EXPECT_EQ(write_increment_of(*one, live, dir_ / "inc").value(), 1u);
    const auto read = read_increment(dir_ / "inc");
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].page_number, 1u);
    EXPECT_EQ(read.records[0].page_signature, (PageSignature{Lsn{2, 0}, checksum_of(changed[1], 1)}));
    EXPECT_EQ(read.records[0].data, changed[1]);

    // Pages the chain cannot vouch for make the file a whole copy.
    auto zero_page = pages;
    zero_page[1] = Page{};
    write_pages(live, zero_page);
    EXPECT_FALSE(from_files(live).has_value());
    auto bad_checksum = pages;
    // The byte changes without a new checksum, so the page no longer matches the sum it stores and
    // its signature cannot be computed.
    bad_checksum[2][100] = std::byte{0x55};
    write_pages(live, bad_checksum);
    EXPECT_FALSE(from_files(live).has_value());
    auto grown = pages;
    grown.push_back(make_page(Lsn{1, 4}, 4, 3));
    write_pages(live, grown);
    EXPECT_FALSE(from_files(live).has_value());  // page 3 is in no backup
    auto short_piece = concat(pages);
    // Adds 100 zero bytes, a fourth piece shorter than a page.
    short_piece.resize(short_piece.size() + 100);
    write_file(live, short_piece);
    EXPECT_FALSE(from_files(live).has_value());
}

TEST_F(ChainTest, SignatureSearchTakesTheFirstBackupThatHoldsThePage) {
    const Page full_page = make_page(Lsn{1, 1}, 1, 7);
    const Page newer = make_page(Lsn{3, 0}, 9, 7);
    // F holds block 7 whole; I's increment holds a newer copy: F's decides.
    std::vector<Page> full(8, make_page(Lsn{1, 0}, 0, 0));
    // Eight pages, 0 to 7, make block 7 the last one F holds, so 8 and above have to come from
    // elsewhere.
    for (std::uint32_t i = 0; i < 8; ++i) full[i] = make_page(Lsn{1, i}, 1, i);
    write_pages(dir_ / "F/base/5/16390", full);
    write_increment(dir_ / "I/base/5/16390_incremental", {record_of(7, newer, checksum_of(newer, 7))});
    const auto places = locations();
    EXPECT_EQ(Bitmap::find_most_actual_page_signature(7, "16390", places, nullptr),
              (PageSignature{Lsn{1, 7}, checksum_of(full[7], 7)}));
    // Past the end of F's copy the increment answers; a block in neither has none.
    write_increment(dir_ / "I/base/5/16390_incremental",
                    {record_of(9, newer, 0x1234), record_of(9, full_page, 0x5678)});
    // The signature is taken from the record as stored: 0x1234 is returned without being compared
    // with the page data.
    EXPECT_EQ(Bitmap::find_most_actual_page_signature(9, "16390", places, nullptr),
              (PageSignature{Lsn{3, 0}, 0x1234}));  // the first record of the block
    EXPECT_FALSE(Bitmap::find_most_actual_page_signature(10, "16390", places, nullptr).has_value());

    // The second segment of a relation counts blocks from 131072; its records from 0.
    const Page second = make_page(Lsn{4, 4}, 4, 131072 + 5);
    // Segment .1 starts at block 131072, so block 131077 is looked up as record 131077 - 131072 =
    // 5. The checksum still uses the full block number.
    write_increment(dir_ / "I/base/5/16390.1_incremental", {record_of(5, second, checksum_of(second, 131072 + 5))});
    EXPECT_EQ(Bitmap::find_most_actual_page_signature(131072 + 5, "16390.1", places, nullptr),
              (PageSignature{Lsn{4, 4}, checksum_of(second, 131072 + 5)}));
    // Block 5 lies before this segment. It must not match the record numbered 5, which stands for
    // block 131077.
    EXPECT_FALSE(Bitmap::find_most_actual_page_signature(5, "16390.1", places, nullptr).has_value());

    // A whole copy that cannot be read as a segment ends the search.
    write_file(dir_ / "F/base/5/16400", {});
    write_increment(dir_ / "I/base/5/16400_incremental", {record_of(0, newer, 1)});
    EXPECT_FALSE(Bitmap::find_most_actual_page_signature(0, "16400", places, nullptr).has_value());

    // A compressed backup decides through its index.
    write_file(dir_ / "F/archive_info", {});
    fs::path asked;
    // The made-up signature 9/9 differs from the one in F's plain file, which is still on disk, so
    // the result shows which of the two was asked.
    const ArchiveIndex index([&](const fs::path& path, std::uint64_t block) -> std::optional<PageSignature> {
        asked = path;
        return block == 7 ? std::optional(PageSignature{Lsn{9, 9}, 9}) : std::nullopt;
    });
    EXPECT_EQ(Bitmap::find_most_actual_page_signature(7, "16390", places, &index), (PageSignature{Lsn{9, 9}, 9}));
    // The index is asked with a path relative to the backup's root, not with the full path.
    EXPECT_EQ(asked, fs::path("base/5/16390"));
    EXPECT_FALSE(Bitmap::find_most_actual_page_signature(9, "16390", places, &index).has_value());
    EXPECT_FALSE(Bitmap::find_most_actual_page_signature(7, "16390", places, nullptr).has_value());
}

TEST_F(ChainTest, WriteModifiedPagesZeroesNewPagesAndShortPieces) {
    const fs::path live = dir_ / "data/16390";
    // One sound page, one all-zero page and a tail of 100 bytes; the writer has to turn each into
    // a full record.
    auto bytes = concat({make_page(Lsn{1, 1}, 1, 0), Page{}});
    bytes.resize(bytes.size() + 100, std::byte{0x77});
    write_file(live, bytes);
    // A fresh Bitmap has no bits set, so each page counts as changed.
    Bitmap all_changed;
    EXPECT_EQ(write_increment_of(all_changed, live, dir_ / "inc").value(), 3u);
    const auto read = read_increment(dir_ / "inc");
    ASSERT_EQ(read.records.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(read.records[i].page_number, i);
    EXPECT_EQ(read.records[0].data, page_of(bytes, 0));
    for (std::size_t i : {1, 2}) {
        // A zero page and the short tail have no checksum to take. They are recorded as zeros with
        // an empty signature, and the tail's 0x77 bytes are dropped.
        EXPECT_EQ(read.records[i].page_signature, PageSignature{});
        EXPECT_EQ(read.records[i].data, Page{});
    }

    // A damaged page stops the writing; the records before it stay.
    Page damaged = make_page(Lsn{1, 2}, 2, 1);
    damaged[500] = std::byte{0x01};
    write_pages(live, {make_page(Lsn{1, 1}, 1, 0), damaged});
    auto result = write_increment_of(all_changed, live, dir_ / "inc");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Checksum);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->text(), "MismatchBlockChecksum");
    // Page 0's record was complete before page 1 failed, so the file holds one whole record and no
    // part of a second.
    EXPECT_EQ(fs::file_size(dir_ / "inc"), k_record_size);
}

TEST(ApplyModifiedPages, RewritesExactlyTheRecordedPages) {
    TempDir dir;
    const fs::path target = dir / "16390";
    std::vector<Page> base;
    for (std::uint32_t i = 0; i < 4; ++i) base.push_back(make_page(Lsn{1, i}, 1, i));
    write_pages(target, base);
    const Page p1 = make_page(Lsn{5, 1}, 5, 1);
    const Page p3 = make_page(Lsn{5, 3}, 5, 3);
    const Page p6 = make_page(Lsn{5, 6}, 5, 6);

    write_increment(dir / "empty_incremental", {});
    ASSERT_TRUE(apply(dir / "empty_incremental", target).has_value());
    EXPECT_EQ(read_file(target), concat(base));

    // The records carry checksum 0, which does not fit their pages: applying copies the data and
    // does not verify this field.
    write_increment(dir / "inc", {record_of(1, p1, 0), record_of(3, p3, 0)});
    ASSERT_TRUE(apply(dir / "inc", target).has_value());
    EXPECT_EQ(read_file(target), concat({base[0], p1, base[2], p3}));

    // A page past the end extends the file; the gap reads as zeros.
    write_increment(dir / "inc", {record_of(6, p6, 0)});
    ASSERT_TRUE(apply(dir / "inc", target).has_value());
    // The file had 4 pages and the record names page 6, so it grows to 7 and pages 4 and 5 become
    // the gap.
    EXPECT_EQ(read_file(target), concat({base[0], p1, base[2], p3, Page{}, Page{}, p6}));

    // A record cut short is an error after the whole records before it; it is not
    // written in part.
    write_pages(target, base);
    write_increment(dir / "inc", {record_of(1, p1, 0), record_of(3, p3, 0)});
    // Leaves the first record whole and 4000 bytes of the second: its 26 byte header and 3974
    // bytes of data.
    fs::resize_file(dir / "inc", k_record_size + 4000);
    auto cut = apply(dir / "inc", target);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), ErrorKind::UnexpectedEndOfIncrementalFile);
    // Page 3 keeps its base contents although most of its header and part of its data had arrived,
    // so a record is read fully before its page is written.
    EXPECT_EQ(read_file(target), concat({base[0], p1, base[2], base[3]}));
}

}  // namespace
