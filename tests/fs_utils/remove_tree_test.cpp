/*
 * Runs remove_tree on real temporary trees and checks what is gone, what outside the tree is left,
 * and how many bytes the shared counter gained. Failures are told apart by the kind of the
 * returned error: a directory that cannot be removed, and a root that cannot be listed.
 */
#include <gtest/gtest.h>

#include "fs_utils/tree.hpp"
#include "fs_utils/tree_fixture.hpp"
#include "support/immutable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::fs_utils;
using dorvane::progressbar::MaybeProgressBar;
using dorvane::testing::set_immutable;

TEST(RemoveTree, LinksAreRemovedNeverFollowed) {
    fs_test::TempDir tmp;
    const fs::path backup = tmp / "backup";
    fs_test::write_file(backup / "base/1/1259", "0123456789");
    fs_test::write_file(tmp / "outside/file", std::string(1000, 'x'));
    fs_test::write_file(tmp / "outside/dir/keep", "keep");
    fs::create_symlink(tmp / "outside/file", backup / "file_link");
    fs::create_symlink(tmp / "missing", backup / "base/dangling");
    fs::create_directory_symlink(tmp / "outside/dir", backup / "pg_tblspc_link");
    fs::create_directories(backup / "pg_wal/archive_status");

    std::atomic<std::uint64_t> removed{0};
    auto result = remove_tree(backup, MaybeProgressBar::empty(), removed);
    ASSERT_TRUE(result.has_value()) << errors::chain_text(result.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
    EXPECT_EQ(fs_test::read_file(tmp / "outside/file").size(), 1000U);
    EXPECT_EQ(fs_test::read_file(tmp / "outside/dir/keep"), "keep");
    // A symbolic link's size is the length of the path stored in it, so each link adds that length
    // and not the 1000 bytes behind it. The 10 is the one regular file; directories add nothing.
    const std::uint64_t links = (tmp / "outside/file").string().size() + (tmp / "missing").string().size() +
                                (tmp / "outside/dir").string().size();
    EXPECT_EQ(removed.load(), 10 + links);
}

TEST(RemoveTree, RootLinkIsRemovedItself) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "real/file", "x");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    std::atomic<std::uint64_t> removed{0};
    ASSERT_TRUE(remove_tree(tmp / "link", MaybeProgressBar::empty(), removed).has_value());
    // symlink_status looks at the link itself. A plain exists would also be false for a link left
    // dangling after its target was deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_TRUE(fs::exists(tmp / "real/file"));
}

TEST(RemoveTree, DirectoryThatCannotBeRemovedIsAnError) {
    fs_test::TempDir tmp;
    fs::create_directories(tmp / "backup/stuck");
    // An immutable directory resists removal even by root, which permission bits would not ensure.
    if (!set_immutable(tmp / "backup/stuck", true)) {
        GTEST_SKIP() << "immutable attribute not available here";
    }
    std::atomic<std::uint64_t> removed{0};
    auto result = remove_tree(tmp / "backup", MaybeProgressBar::empty(), removed);
    // Cleared before the assertions, since a failed ASSERT leaves the test at once and the
    // temporary directory could then not be cleaned up.
    set_immutable(tmp / "backup/stuck", false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), RemoveTreeErrorKind::RemoveDirError);
    // The error names the directory that failed, not the root the caller passed.
    EXPECT_EQ(result.error().arg("path"), (tmp / "backup/stuck").string());
    EXPECT_TRUE(fs::exists(tmp / "backup"));
}

TEST(RemoveTree, MissingRootIsAListingError) {
    fs_test::TempDir tmp;
    std::atomic<std::uint64_t> removed{0};
    auto result = remove_tree(tmp / "nothing", MaybeProgressBar::empty(), removed);
    ASSERT_FALSE(result.has_value());
    // A root that does not exist is a failure, not a tree already removed.
    EXPECT_EQ(result.error().kind(), RemoveTreeErrorKind::WdError);
}

}  // namespace
