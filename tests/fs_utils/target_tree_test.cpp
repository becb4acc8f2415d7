// Writing below a restore's target: what stands in the way (a link to a file or a
// directory outside, a file where a directory belongs, a FIFO) is replaced or
// refused, never written through; the restore's own tablespace links are followed.
#include "fs_utils/target_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "fs_utils/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::fs_utils::TargetTree;

void write_fd(const sys::Fd& fd, std::string_view text) {
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(TargetTree, WhatStandsInTheWayIsReplacedNeverWrittenThrough) {
    fs_test::TempDir tmp;
    const fs::path outside = tmp / "outside";
    const fs::path target = tmp / "target";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link for the file", [&] { fs::create_directories(target / "base/1"); fs::create_symlink(outside / "1/1259", target / "base/1/1259"); }},
        {"dangling link for the file", [&] { fs::create_directories(target / "base/1"); fs::create_symlink(outside / "none", target / "base/1/1259"); }},
        {"hard link for the file", [&] { fs::create_directories(target / "base/1"); fs::create_hard_link(outside / "1/1259", target / "base/1/1259"); }},
        {"link for a directory", [&] { fs::create_directories(target / "base"); fs::create_directory_symlink(outside / "1", target / "base/1"); }},
        {"link for the top directory", [&] { fs::create_directories(target); fs::create_directory_symlink(outside, target / "base"); }},
        {"file for a directory", [&] { fs::create_directories(target); fs_test::write_file(target / "base", "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path());
        fs_test::write_file(outside / "1/1259", "outside");
        c.plant();
        const auto before = fs_test::snapshot(outside, false);

        auto tree = TargetTree::open(target);
        ASSERT_TRUE(tree.has_value());
        auto fd = (*tree)->create_file("base/1/1259", 0600);
        ASSERT_TRUE(fd.has_value()) << fd.error().text();
        write_fd(*fd, "restored");
        EXPECT_EQ(fs_test::snapshot(outside, false), before);
        EXPECT_EQ(fs_test::read_file(target / "base/1/1259"), "restored");
        EXPECT_FALSE(fs::is_symlink(target / "base"));
        EXPECT_FALSE(fs::is_symlink(target / "base/1"));
        EXPECT_FALSE(fs::is_symlink(target / "base/1/1259"));
    }
}

// The tablespace links the restore made are the way into the tablespaces.
TEST(TargetTree, TheRestoresOwnTablespaceLinksAreFollowed) {
    fs_test::TempDir tmp;
    const fs::path target = tmp / "target";
    fs::create_directories(target / "pg_tblspc");
    fs::create_directories(tmp / "location");
    fs::create_directory_symlink(tmp / "location", target / "pg_tblspc/16384");
    auto tree = TargetTree::open(target);
    ASSERT_TRUE(tree.has_value());
    auto fd = (*tree)->create_file("pg_tblspc/16384/PG_15_1/5/16390", 0600);
    ASSERT_TRUE(fd.has_value()) << fd.error().text();
    write_fd(*fd, "pages");
    EXPECT_TRUE(fs::is_symlink(target / "pg_tblspc/16384"));
    EXPECT_EQ(fs_test::read_file(tmp / "location/PG_15_1/5/16390"), "pages");
}

// An existing file is opened only when it is a regular file: a link or a FIFO is
// refused (without waiting for a writer), a missing file is none.
TEST(TargetTree, OpenFileTakesOnlyARegularFile) {
    fs_test::TempDir tmp;
    const fs::path target = tmp / "target";
    fs_test::write_file(tmp / "outside", "outside");
    fs_test::write_file(target / "base/1/regular", "inside");
    fs::create_symlink(tmp / "outside", target / "base/1/link");
    ASSERT_EQ(::mkfifo((target / "base/1/fifo").c_str(), 0600), 0);
    auto tree = TargetTree::open(target);
    ASSERT_TRUE(tree.has_value());

    auto regular = (*tree)->open_file("base/1/regular", O_RDWR);
    ASSERT_TRUE(regular.has_value());
    EXPECT_TRUE(regular->has_value());
    auto missing = (*tree)->open_file("base/1/missing", O_RDWR);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    for (const char* name : {"base/1/link", "base/1/fifo"}) {
        SCOPED_TRACE(name);
        auto refused = (*tree)->open_file(name, O_RDWR);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ELOOP);
    }
    EXPECT_EQ(fs_test::read_file(tmp / "outside"), "outside");
}

}  // namespace
