/*
 * Saves page indexes to an archive_info file and loads them back, comparing raw bytes as well as
 * lookups, so the on-disk format is fixed independently of the code that writes it. Expected and
 * damaged files are assembled by hand from little-endian integers and byte strings. A file holds a
 * count of paths; each path has its length, its bytes, a block count and 18-byte block records.
 * Each test works in its own temporary directory, and results are asserted to hold a value before
 * being dereferenced.
 */
#include "files/archive_file/archive_info.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "archive_test_util.hpp"

namespace {

using namespace dorvane::files::archive_file::archive_functions;
using archive_test::read_file;
using archive_test::TempDir;
using archive_test::write_file;
using nxdx::pure::page::Lsn;

// Emits the lowest byte first whatever the host byte order: le64(11) is 0B followed by seven zero
// bytes.
std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

TEST(ArchiveInfo, EmptyIndexIsEightZeroBytes) {
    TempDir dir;
    ASSERT_TRUE(ArchiveInfo::save(ArchiveInfo{}, dir.path()).has_value());
    // The eight bytes are the path count, zero here, with no header or trailer around it.
    EXPECT_EQ(read_file(dir / "archive_info"), std::string(8, '\0'));
    const auto loaded = ArchiveInfo::load(dir.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(loaded->page_signature("base/1/1259", 0).has_value());
}

TEST(ArchiveInfo, ByteLayoutSortsBlocksAndRoundTripsExactly) {
    TempDir dir;
    ArchiveInfo info;
    // Block 3 goes in before block 0, yet the expected bytes list 0 first, so the order on disk
    // comes from sorting and not from insertion.
    info.insert_page("base/1/1259", 3, {Lsn::new_(0x01020304, 0x05060708), 0xBEEF});
    info.insert_page("base/1/1259", 0, {Lsn::new_(1, 2), 7});
    ASSERT_TRUE(ArchiveInfo::save(info, dir.path()).has_value());
    // Each block record is 8 bytes of block number, two 4-byte LSN halves and a 2-byte checksum,
    // all little-endian: 0x01020304 becomes 04 03 02 01 and 0xBEEF becomes EF BE. The explicit
    // length 10 keeps the embedded zero bytes, which would otherwise end the literal.
    const std::string expected = le64(1) + le64(11) + "base/1/1259" + le64(2) +  //
                                 le64(0) + std::string("\x01\0\0\0\x02\0\0\0\x07\0", 10) +
                                 le64(3) + std::string("\x04\x03\x02\x01\x08\x07\x06\x05\xEF\xBE", 10);
    EXPECT_EQ(read_file(dir / "archive_info"), expected);

    // Many files inserted in any order: load gives an equal index, saving it again
    // gives the same bytes.
    ArchiveInfo many;
    // Multiplying by 7919 modulo 1000 scatters the names without repeats: f = 40 gives 760 and f =
    // 39 gives 841, so 40 distinct paths arrive unsorted.
    for (int f = 40; f > 0; --f) {
        for (std::uint64_t b = 0; b < 5; ++b) {
            many.insert_page("base/16384/" + std::to_string(f * 7919 % 1000), b * 131072,
                             {Lsn::new_(f, static_cast<std::uint32_t>(b)), static_cast<std::uint16_t>(f + b)});
        }
    }
    // The target directory has to exist first, because save fails on a missing one.
    std::filesystem::create_directories(dir / "many");
    ASSERT_TRUE(ArchiveInfo::save(many, dir / "many").has_value());
    const std::string first = read_file(dir / "many" / "archive_info");
    const auto loaded = ArchiveInfo::load(dir / "many");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, many);
    // Saved again into a fresh directory: the index is always written as a new file.
    std::filesystem::create_directories(dir / "again");
    ASSERT_TRUE(ArchiveInfo::save(*loaded, dir / "again").has_value());
    EXPECT_EQ(read_file(dir / "again" / "archive_info"), first);
    EXPECT_FALSE(ArchiveInfo::save(*loaded, dir / "many").has_value()) << "an existing index was overwritten";
    EXPECT_EQ(read_file(dir / "many" / "archive_info"), first);
}

TEST(ArchiveInfo, LookupComparesPathComponents) {
    TempDir dir;
    // The stored path has a doubled and a trailing slash, 13 bytes in all, but must still match
    // "base/1/1259". Bytes after the last counted record are tolerated.
    write_file(dir / "archive_info", le64(1) + le64(13) + "base//1/1259/" + le64(1) + le64(5) +
                                         std::string("\x01\0\0\0\x02\0\0\0\x03\0", 10) + "trailing bytes");
    const auto info = ArchiveInfo::load(dir.path());
    ASSERT_TRUE(info.has_value());
    const auto sig = info->page_signature("base/1/1259", 5);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->lsn, Lsn::new_(1, 2));
    EXPECT_EQ(sig->checksum, 3);
    EXPECT_FALSE(info->page_signature("base/1/1259", 6).has_value());
    EXPECT_FALSE(info->page_signature("base/1/1249", 5).has_value());
}

// An index is read only as the file the backup holds: a link planted at its name, or at
// the backup's own directory, is not followed to what it leads to.
TEST(ArchiveInfo, ALinkAtTheIndexOrItsBackupIsNotFollowed) {
    TempDir dir;
    std::filesystem::create_directory(dir / "elsewhere");
    // The link target is a valid index, so following either link would make load succeed and the
    // test fail.
    ASSERT_TRUE(ArchiveInfo::save(ArchiveInfo{}, dir / "elsewhere").has_value());
    std::filesystem::create_directory(dir / "backup");
    std::filesystem::create_symlink(dir / "elsewhere" / "archive_info", dir / "backup" / "archive_info");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked");
    for (const char* backup : {"backup", "linked"}) {
        const auto loaded = ArchiveInfo::load(dir / backup);
        ASSERT_FALSE(loaded.has_value()) << backup;
        EXPECT_EQ(loaded.error().kind(), ErrorKind::CommonError) << backup;
    }
}

TEST(ArchiveInfo, DamagedFilesAreReadErrorsWithoutHugeAllocations) {
    TempDir dir;
    const auto missing = ArchiveInfo::load(dir.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::CommonError);
    // The outer error only says CommonError; the reason sits in its cause. The cast gives null if
    // the cause has another type, which the next assertion catches before it is used.
    const auto* cause = dynamic_cast<const dorvane::common_errors::Error*>(missing.error().cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), dorvane::common_errors::Kind::NotFound);
    EXPECT_EQ(cause->arg("path"), (dir / "archive_info").string());

    // One complete entry: path "a" with a single all-zero block record, 35 bytes in total.
    const std::string record = le64(1) + "a" + le64(1) + le64(0) + std::string(10, '\0');
    // Counts and lengths have to be checked against the bytes left, without arithmetic that can
    // wrap: at offset 16, adding a path length of UINT64_MAX - 1 would wrap to 14 and look in
    // range. The truncated case supplies 17 of the 18 bytes of a record, while the UTF-8 case is
    // structurally complete, so only its path can be rejected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shorter than a count", std::string(7, '\0')},
        {"count larger than the records", le64(2) + record},
        {"huge count", le64(UINT64_MAX) + record},
        {"huge path length", le64(1) + le64(UINT64_MAX - 1) + "abc"},
        {"path length past the end", le64(1) + le64(4096) + std::string(100, 'p')},
        {"huge block count", le64(1) + le64(1) + "a" + le64(UINT64_MAX) + std::string(18, '\0')},
        {"cut inside a block record", le64(1) + le64(1) + "a" + le64(1) + std::string(17, '\0')},
        {"invalid UTF-8 path", le64(1) + le64(1) + "\xFF" + le64(0)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_file(dir / "archive_info", bytes);
        const auto loaded = ArchiveInfo::load(dir.path());
        ASSERT_FALSE(loaded.has_value());
        // Bad content has its own kind, distinct from the CommonError given for a file that is
        // absent.
        EXPECT_EQ(loaded.error().kind(), ErrorKind::ArchiveInfoRead);
        EXPECT_EQ(loaded.error().key(), "archive_info_read");
    }
}

TEST(ArchiveInfo, SaveRefusesPathsThatAreNotUtf8) {
    TempDir dir;
    ArchiveInfo info;
    // 0xFF never occurs in UTF-8. Inserting such a path is accepted, and the refusal comes only
    // when the index is saved.
    info.insert_page("base/\xFF", 0, {});
    const auto saved = ArchiveInfo::save(info, dir.path());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), ErrorKind::ArchiveInfoWrite);
    // An empty index has no path to reject, so this failure comes from the absent directory and is
    // reported as CommonError instead of ArchiveInfoWrite.
    const auto missing = ArchiveInfo::save(ArchiveInfo{}, dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::CommonError);
}

}  // namespace
