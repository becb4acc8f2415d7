/*
 * Builds small trees in a temporary directory, walks them to the end and checks order, depth,
 * links, filtering and failures. A walk yields items that hold either an entry or an error, so a
 * failing entry sits in the list beside the good ones. The tests collect the list with all_items,
 * turn it into relative path strings with relatives, and look up positions with index_of.
 * Positions agree between strings and items, so a test can find a name in one list and read its
 * entry from the other.
 */
#include "walk/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "fs_utils/tree_fixture.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::walk::Entry;
using dorvane::walk::FileType;
using dorvane::walk::Item;
using dorvane::walk::Options;
using dorvane::walk::Walker;

std::vector<Item> all_items(const fs::path& root, Options options = {}) {
    Walker walker(root, options);
    std::vector<Item> out;
    while (auto item = walker.next()) {
        out.push_back(std::move(*item));
    }
    // A finished walk has to stay finished: asking again must give nothing, not restart or repeat
    // the last item.
    EXPECT_FALSE(walker.next().has_value());
    return out;
}

// The root's own relative path is empty and appears as "". An error still takes a slot, as
// "ERROR", because dropping it would shift the later indexes.
std::vector<std::string> relatives(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& item : items) {
        out.push_back(item ? item->relative.string() : "ERROR");
    }
    return out;
}

// A missing name gives the list's size: in {"a", "e"}, "e" is at 1 and "x" gives 2. Tests for
// absence compare against that size.
std::size_t index_of(const std::vector<std::string>& list, const std::string& name) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), name) - list.begin());
}

class WalkerTest : public ::testing::Test {
protected:
    // A walk of root meets six entries, the root included: "", "a", "a/b", "a/c", "a/c/d" and "e".
    // The tree under outside is reached only through links that single tests add.
    void SetUp() override {
        fs_test::write_file(tmp / "root/a/b", "b");
        fs_test::write_file(tmp / "root/a/c/d", "d");
        fs_test::write_file(tmp / "root/e", "e");
        fs_test::write_file(tmp / "outside/x/y", "y");
    }
    fs_test::TempDir tmp;
};

TEST_F(WalkerTest, DirectoriesComeBeforeOrAfterTheirContents) {
    for (bool contents_first : {false, true}) {
        SCOPED_TRACE(contents_first);
        const auto items = all_items(tmp / "root", Options{.contents_first = contents_first});
        const auto names = relatives(items);
        ASSERT_EQ(names.size(), 6U);
        EXPECT_EQ(contents_first ? names.back() : names.front(), "");
        for (const Item& item : items) {
            ASSERT_TRUE(item.has_value());
            // The root needs its own case: appending an empty path would add a trailing slash, and
            // "root/" does not compare equal to "root".
            EXPECT_EQ(item->path, item->relative.empty() ? tmp / "root" : tmp / "root" / item->relative);
            // Depth equals the number of path components: 0 for the root, 1 for "a", 3 for
            // "a/c/d".
            EXPECT_EQ(item->depth, static_cast<std::size_t>(std::distance(item->relative.begin(), item->relative.end())));
            const std::string parent = item->relative.parent_path().string();
            // The root's parent path is also "", so it would be compared with its own position.
            // For "a" the parent "" correctly names the root.
            if (item->relative.empty()) continue;
            if (contents_first) {
                EXPECT_GT(index_of(names, parent), index_of(names, item->relative.string()));
            } else {
                EXPECT_LT(index_of(names, parent), index_of(names, item->relative.string()));
            }
        }
    }
}

TEST_F(WalkerTest, DepthLimits) {
    auto names = relatives(all_items(tmp / "root", Options{.min_depth = 1, .max_depth = 1}));
    // Siblings arrive in whatever order the directory lists them, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "e"}));
    names = relatives(all_items(tmp / "root", Options{.min_depth = 2, .max_depth = 2}));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a/b", "a/c"}));
}

TEST_F(WalkerTest, LinksAreFollowedOnlyWhenAsked) {
    fs::create_directory_symlink(tmp / "outside", tmp / "root/link");
    const auto plain = all_items(tmp / "root");
    const auto link = std::find_if(plain.begin(), plain.end(), [](const Item& i) { return i->relative == "link"; });
    ASSERT_NE(link, plain.end());
    EXPECT_EQ((*link)->type, FileType::Symlink);
    // The link itself is listed, but nothing behind it is.
    EXPECT_EQ(index_of(relatives(plain), "link/x/y"), plain.size());

    const auto followed = all_items(tmp / "root", Options{.follow_links = true});
    const auto names = relatives(followed);
    ASSERT_LT(index_of(names, "link/x/y"), names.size());
    // Once followed, the entry takes the type of its target, and followed_link is what still tells
    // it from a real directory.
    EXPECT_EQ(followed[index_of(names, "link")]->type, FileType::Directory);
    EXPECT_TRUE(followed[index_of(names, "link")]->followed_link);
}

// An entry passed over is not followed or entered: nothing below it is even listed.
TEST_F(WalkerTest, EntriesNotKeptArePassedOverWithWhatIsBelowThem) {
    fs::create_directory_symlink(tmp / "outside", tmp / "root/link");
    std::vector<std::string> asked;
    const auto items = all_items(tmp / "root", Options{.follow_links = true, .keep = [&](const fs::path& relative) {
                                                           asked.push_back(relative.string());
                                                           return relative != "link" && relative != "a/c";
                                                       }});
    auto names = relatives(items);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "a", "a/b", "e"}));
    // The predicate was not even asked about these children, which shows that the walk did not
    // descend and then filter.
    EXPECT_EQ(index_of(asked, "link/x"), asked.size());
    EXPECT_EQ(index_of(asked, "a/c/d"), asked.size());
}

TEST_F(WalkerTest, ListingErrorsAreItemsAndTheWalkGoesOn) {
    fs::create_symlink(tmp / "missing", tmp / "root/a/dangling");
    // This link points back to a directory above it, so following it without a check would never
    // end.
    fs::create_directory_symlink(tmp / "root", tmp / "root/a/c/loop");
    const auto items = all_items(tmp / "root", Options{.follow_links = true});
    std::vector<const dorvane::walk::WalkError*> errors;
    for (const Item& item : items) {
        if (!item) errors.push_back(&item.error());
    }
    ASSERT_EQ(errors.size(), 2U);
    // Paths compare component by component, so "a/c/loop" sorts before "a/dangling" because "c" is
    // less than "dangling". The pointers refer into items, which must outlive them.
    std::sort(errors.begin(), errors.end(), [](auto* a, auto* b) { return a->path() < b->path(); });
    EXPECT_EQ(errors[0]->path(), tmp / "root/a/c/loop");
    EXPECT_TRUE(errors[0]->is_loop());
    EXPECT_EQ(errors[1]->path(), tmp / "root/a/dangling");
    EXPECT_EQ(errors[1]->code(), ENOENT);
    // Everything else was still listed.
    EXPECT_LT(index_of(relatives(items), "e"), items.size());
    EXPECT_LT(index_of(relatives(items), "a/c/d"), items.size());
}

// Nothing could reach such an entry by its path: it is one listing error, not entered.
TEST_F(WalkerTest, APathLongerThanTheSystemTakesIsOneErrorNotEntered) {
    int dir = ::open((tmp / "root/a").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // Twenty levels of 250 characters plus a slash add 5020 characters, more than the usual Linux
    // PATH_MAX of 4096. Each directory is made relative to its parent's descriptor, since a full
    // path would be refused before the last level.
    const std::string name(250, 'n');
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0);
        const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(dir);
        // Checked after the parent is closed, so a failed open leaves no descriptor behind.
        ASSERT_GE(next, 0);
        dir = next;
    }
    ::close(dir);
    const auto items = all_items(tmp / "root");
    std::vector<const dorvane::walk::WalkError*> errors;
    for (const Item& item : items) {
        if (!item) {
            errors.push_back(&item.error());
        } else {
            // PATH_MAX counts the terminating null, so a usable path is strictly shorter.
            EXPECT_LT(item->path.native().size(), static_cast<std::size_t>(PATH_MAX));
        }
    }
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]->code(), ENAMETOOLONG);
    // Together with the next check this pins the error to the first path that is too long: its
    // parent still fits.
    EXPECT_GE(errors[0]->path().native().size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_LT(errors[0]->path().parent_path().native().size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_LT(index_of(relatives(items), "e"), items.size());
    // Deeper than a removal by whole paths reaches.
    EXPECT_TRUE(dorvane::testing::run_command({"rm", "-rf", (tmp / "root/a" / name).string()}).ok());
}

TEST_F(WalkerTest, MissingRootIsOneError) {
    const auto items = all_items(tmp / "nothing");
    // A root that cannot be read gives one error item, not an empty walk that would look like an
    // empty tree.
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().code(), ENOENT);
}

TEST_F(WalkerTest, RootLinkIsKeptWhenRootLinksAreNotFollowed) {
    fs::create_directory_symlink(tmp / "root", tmp / "root-link");
    const auto items = all_items(tmp / "root-link", Options{.follow_root_links = false});
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]->type, FileType::Symlink);
    // By default a root link is followed, giving the same six entries as root. The link lies
    // beside root, so it adds none.
    EXPECT_EQ(all_items(tmp / "root-link").size(), 6U);
}

}  // namespace
