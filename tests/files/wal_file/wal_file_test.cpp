// The WAL-file module over the segment arithmetic: names and sizes come through
// unchanged, and a failure to make a segment file becomes the program's error kind
// with the path.
#include "files/wal_file/wal_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace wal_file = dorvane::files::wal_file;
using dorvane::common_errors::Kind;

class WalFileTest : public ::testing::Test {
protected:
    void SetUp() override { nxdx::pure::wal::reset_wal_seg_size_for_tests(); }
    void TearDown() override { nxdx::pure::wal::reset_wal_seg_size_for_tests(); }
    dorvane::testing::TempDir dir_;
};

TEST_F(WalFileTest, NamesFollowTheLearnedSegmentSize) {
    EXPECT_EQ(wal_file::wal_seg_size(), 16u * 1024 * 1024);
    EXPECT_EQ(wal_file::wal_file_name(1, 0x300A028), "000000010000000000000003");

    // A long page header whose segment-size field says 1 MiB.
    std::array<std::byte, 40> header{};
    header[32 + 2] = std::byte{0x10};
    ASSERT_TRUE(wal_file::set_wal_seg_size(header).has_value());
    EXPECT_EQ(wal_file::wal_seg_size(), 1024u * 1024);
    EXPECT_EQ(wal_file::wal_file_name(1, 0x10000000), "000000010000000000000100");

    // A size no server can have is refused and the learned one stays.
    header[32 + 2] = std::byte{0x11};
    nxdx::pure::wal::reset_wal_seg_size_for_tests();
    EXPECT_FALSE(wal_file::set_wal_seg_size(header).has_value());
    EXPECT_EQ(wal_file::wal_seg_size(), 16u * 1024 * 1024);
}

TEST_F(WalFileTest, HeaderOfAStreamedEntry) {
    const std::time_t before = std::time(nullptr);
    const auto header = wal_file::new_header_for_wal(16777216);
    EXPECT_EQ(header.size, 16777216u);
    EXPECT_EQ(header.mode, 0100600u);
    EXPECT_EQ(header.type, dorvane::files::archive_file::tar::EntryType::Regular);
    EXPECT_GE(header.mtime, before);
    EXPECT_TRUE(header.path.empty());
}

TEST_F(WalFileTest, CreateEmptyMakesAZeroSegmentOrNamesThePath) {
    const fs::path segment = dir_ / "000000010000000000000001";
    auto file = wal_file::WalFile::create_empty(segment);
    ASSERT_TRUE(file.has_value());
    struct ::stat st {};
    ASSERT_EQ(::stat(segment.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16 * 1024 * 1024);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const fs::path unreachable = dir_ / "missing" / "000000010000000000000002";
    auto failed = wal_file::WalFile::create_empty(unreachable);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Kind::CreateFileError);
    EXPECT_EQ(failed.error().key(), "create_file_error");
    EXPECT_EQ(failed.error().arg("path"), unreachable.string());
}

}  // namespace
