// Writing below a restore's target: what stands in the way (a link to a file or a
// directory outside, a file where a directory belongs, a FIFO) is replaced or
// refused, never written through; the restore's own tablespace links are followed.
#include "fs_utils/target_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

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
        {"FIFO for the file", [&] { fs::create_directories(target / "base/1"); ASSERT_EQ(::mkfifo((target / "base/1/1259").c_str(), 0600), 0); }},
        {"FIFO for a directory", [&] { fs::create_directories(target / "base"); ASSERT_EQ(::mkfifo((target / "base/1").c_str(), 0600), 0); }},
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

// A new backup's tree refuses what it finds instead: the same plants fail the file's
// creation, and nothing outside changes. One at the backup's own name fails the
// tree's making; a directory swapped for a link once made is not gone through.
TEST(TargetTree, ANewBackupsTreeRefusesWhatStandsInTheWay) {
    fs_test::TempDir tmp;
    const fs::path outside = tmp / "outside";
    const fs::path target = tmp / "target";
    const std::vector<std::pair<const char*, std::function<void()>>> plants = {
        {"link for the file", [&] { fs::create_directories(target / "base/1"); fs::create_symlink(outside / "1/1259", target / "base/1/1259"); }},
        {"hard link for the file", [&] { fs::create_directories(target / "base/1"); fs::create_hard_link(outside / "1/1259", target / "base/1/1259"); }},
        {"link for a directory", [&] { fs::create_directories(target / "base"); fs::create_directory_symlink(outside / "1", target / "base/1"); }},
        {"link for the top directory", [&] { fs::create_directory_symlink(outside, target / "base"); }},
        {"file for a directory", [&] { fs_test::write_file(target / "base", "x"); }},
        {"FIFO for the file", [&] { fs::create_directories(target / "base/1"); ASSERT_EQ(::mkfifo((target / "base/1/1259").c_str(), 0600), 0); }},
        {"FIFO for a directory", [&] { fs::create_directories(target / "base"); ASSERT_EQ(::mkfifo((target / "base/1").c_str(), 0600), 0); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        fs::remove_all(tmp.path());
        fs_test::write_file(outside / "1/1259", "outside");
        auto tree = TargetTree::make_new(tmp.path(), "target", 0750);
        ASSERT_TRUE(tree.has_value()) << tree.error().text();
        plant();
        const auto before = fs_test::snapshot(outside, false);
        EXPECT_FALSE((*tree)->create_file("base/1/1259", 0600).has_value());
        EXPECT_EQ(fs_test::snapshot(outside, false), before);
    }

    fs::remove_all(tmp.path());
    fs::create_directories(outside);
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link at the backup's name" : "a directory at the backup's name");
        fs::remove_all(target);
        if (link) {
            fs::create_directory_symlink(outside, target);
        } else {
            fs::create_directory(target);
        }
        auto taken = TargetTree::make_new(tmp.path(), "target", 0750);
        ASSERT_FALSE(taken.has_value());
        EXPECT_EQ(taken.error().code(), EEXIST);
    }
    EXPECT_TRUE(fs::is_empty(outside));

    fs::remove(target);
    auto tree = TargetTree::make_new(tmp.path(), "target", 0750);
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE((*tree)->directory("base/1").has_value());
    fs::rename(target / "base", target / "moved");
    fs::create_directory_symlink(outside, target / "base");
    auto fd = (*tree)->create_file("base/1/1259", 0600);
    ASSERT_TRUE(fd.has_value()) << fd.error().text();
    write_fd(*fd, "backup");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(fs_test::read_file(target / "moved/1/1259"), "backup");
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Writes "base/<i>/1259" holding i for each i below `count`: the tree holds no more
// directories open meanwhile than its bound.
void fill_directories(TargetTree& tree, std::size_t count) {
    const std::size_t before = open_descriptors();
    for (std::size_t i = 0; i < count; ++i) {
        auto fd = tree.create_file("base/" + std::to_string(i) + "/1259", 0600);
        ASSERT_TRUE(fd.has_value()) << fd.error().text();
        write_fd(*fd, std::to_string(i));
    }
    EXPECT_LE(open_descriptors(), before + TargetTree::k_open_directories);
}

// A new backup's tree keeps few directories open whatever their number: one closed to
// keep the bound is opened again, without following a link, when it is written into
// next.
TEST(TargetTree, ANewBackupsTreeKeepsABoundedNumberOfDirectoriesOpen) {
    fs_test::TempDir tmp;
    auto tree = TargetTree::make_new(tmp.path(), "target", 0750);
    ASSERT_TRUE(tree.has_value());
    const std::size_t count = 3 * TargetTree::k_open_directories;
    fill_directories(**tree, count);
    fs::create_directory_symlink(tmp / "outside", tmp / "target/base/0/planted");
    fs::create_directories(tmp / "outside");
    for (std::size_t i = 0; i < count; i += 7) {
        auto fd = (*tree)->create_file("base/" + std::to_string(i) + "/2619", 0600);
        ASSERT_TRUE(fd.has_value()) << fd.error().text();
        write_fd(*fd, "again");
    }
    EXPECT_FALSE((*tree)->create_file("base/0/planted/1259", 0600).has_value());
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    for (std::size_t i = 0; i < count; i += 7) {
        EXPECT_EQ(fs_test::read_file(tmp / "target/base" / std::to_string(i) / "1259"), std::to_string(i));
        EXPECT_EQ(fs_test::read_file(tmp / "target/base" / std::to_string(i) / "2619"), "again");
    }
    EXPECT_TRUE((*tree)->check_directories().has_value());
}

// A restore's tree keeps few directories open too, whatever their number: a closed one
// is opened again from its parent without following a link (a link put there
// meanwhile is replaced, never written through), and an attached place stays the
// place whatever was closed.
TEST(TargetTree, ARestoresTreeKeepsABoundedNumberOfDirectoriesOpen) {
    fs_test::TempDir tmp;
    fs::create_directories(tmp / "target");
    fs::create_directories(tmp / "place");
    fs::create_directories(tmp / "outside");
    auto tree = TargetTree::open(tmp / "target");
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE((*tree)->make_symlink("pg_tblspc/16384", tmp / "place").has_value());
    const int place = ::open((tmp / "place").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(place, 0);
    (*tree)->attach("pg_tblspc/16384", sys::Fd(place));
    const std::size_t count = 3 * TargetTree::k_open_directories;
    fill_directories(**tree, count);
    // The place's link is swapped for one leading outside once its name is no more looked up.
    fs::remove(tmp / "target/pg_tblspc/16384");
    fs::create_directory_symlink(tmp / "outside", tmp / "target/pg_tblspc/16384");
    fs::rename(tmp / "target/base/0", tmp / "target/base/moved");
    fs::create_directory_symlink(tmp / "outside", tmp / "target/base/0");
    for (std::size_t i = 0; i < count; i += 7) {
        auto fd = (*tree)->create_file("base/" + std::to_string(i) + "/2619", 0600);
        ASSERT_TRUE(fd.has_value()) << fd.error().text();
        write_fd(*fd, "again");
    }
    auto in_place = (*tree)->create_file("pg_tblspc/16384/PG_15_1/5/16400", 0600);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().text();
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    EXPECT_TRUE(fs::is_regular_file(tmp / "place/PG_15_1/5/16400"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "target/base/0")));
    for (std::size_t i = 7; i < count; i += 7) {
        EXPECT_EQ(fs_test::read_file(tmp / "target/base" / std::to_string(i) / "1259"), std::to_string(i));
        EXPECT_EQ(fs_test::read_file(tmp / "target/base" / std::to_string(i) / "2619"), "again");
    }
}

// A directory of a new backup moved away after the backup wrote into it (its files go
// with it) and made again, or replaced by a link, is found before the backup is done:
// whether the tree still held it open, had closed it, or wrote into the new one.
TEST(TargetTree, ADirectoryMovedAwayFromANewBackupIsFound) {
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> moves = {
        {"made again", [](const fs::path& target) { fs::rename(target / "base/1", target / "away"); fs::create_directory(target / "base/1"); }},
        {"parent made again", [](const fs::path& target) { fs::rename(target / "base", target / "away"); fs::create_directories(target / "base/1"); }},
        {"a link", [](const fs::path& target) { fs::rename(target / "base/1", target / "away"); fs::create_directory_symlink(target / "away", target / "base/1"); }},
        {"the backup's own", [](const fs::path& target) { fs::rename(target, target.parent_path() / "away"); fs::create_directories(target / "base/1"); }},
    };
    for (const bool closed : {false, true}) {
        for (const auto& [name, move] : moves) {
            SCOPED_TRACE(std::string(name) + (closed ? ", closed by the tree" : ", held open"));
            fs_test::TempDir tmp;
            auto tree = TargetTree::make_new(tmp.path(), "target", 0750);
            ASSERT_TRUE(tree.has_value());
            ASSERT_TRUE((*tree)->create_file("base/1/1259", 0600).has_value());
            auto subtree = (*tree)->subtree("pg_tblspc/16384");
            ASSERT_TRUE(subtree.has_value());
            ASSERT_TRUE((*subtree)->create_file("PG_15_1/5/16400", 0600).has_value());
            EXPECT_TRUE((*tree)->check_directories().has_value());
            if (closed) {
                for (std::size_t i = 0; i <= TargetTree::k_open_directories; ++i) {
                    ASSERT_TRUE((*tree)->directory("global/" + std::to_string(i)).has_value());
                }
            }
            move(tmp / "target");
            // Written after the move: into the moved directory, the new one, or refused.
            (void)(*tree)->create_file("base/1/2619", 0600);
            const auto checked = (*tree)->check_directories();
            ASSERT_FALSE(checked.has_value());
            EXPECT_NE(checked.error().text().find("is no longer the directory the backup wrote into"),
                      std::string::npos)
                << checked.error().text();
        }
    }
    SCOPED_TRACE("a subtree's directory");
    fs_test::TempDir tmp;
    auto tree = TargetTree::make_new(tmp.path(), "target", 0750);
    ASSERT_TRUE(tree.has_value());
    auto subtree = (*tree)->subtree("pg_tblspc/16384");
    ASSERT_TRUE(subtree.has_value());
    ASSERT_TRUE((*subtree)->create_file("PG_15_1/5/16400", 0600).has_value());
    fs::rename(tmp / "target/pg_tblspc/16384/PG_15_1", tmp / "target/away");
    fs::create_directory(tmp / "target/pg_tblspc/16384/PG_15_1");
    const auto checked = (*tree)->check_directories();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().path(), tmp / "target/pg_tblspc/16384/PG_15_1");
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

// An existing file is opened only when it is a regular file of the target alone: a
// link, a FIFO (without waiting for a writer) or a hard-linked file is refused, a
// missing file is none.
TEST(TargetTree, OpenFileTakesOnlyARegularFile) {
    fs_test::TempDir tmp;
    const fs::path target = tmp / "target";
    fs_test::write_file(tmp / "outside", "outside");
    fs_test::write_file(target / "base/1/regular", "inside");
    fs::create_symlink(tmp / "outside", target / "base/1/link");
    ASSERT_EQ(::mkfifo((target / "base/1/fifo").c_str(), 0600), 0);
    fs::create_hard_link(tmp / "outside", target / "base/1/hard");
    auto tree = TargetTree::open(target);
    ASSERT_TRUE(tree.has_value());

    auto regular = (*tree)->open_file("base/1/regular", O_RDWR);
    ASSERT_TRUE(regular.has_value());
    EXPECT_TRUE(regular->has_value());
    auto missing = (*tree)->open_file("base/1/missing", O_RDWR);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    struct Refused {
        const char* name;
        std::string text;
    };
    const Refused refusals[] = {
        {"base/1/link", dorvane::fs_utils::not_a_regular_file(target / "base/1/link").text()},
        {"base/1/fifo", dorvane::fs_utils::not_a_regular_file(target / "base/1/fifo").text()},
        {"base/1/hard", dorvane::fs_utils::hard_linked(target / "base/1/hard").text()},
    };
    for (const Refused& r : refusals) {
        SCOPED_TRACE(r.name);
        auto refused = (*tree)->open_file(r.name, O_RDWR);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), r.text);
        // Reading takes none of them either: the caller replaces what stands there.
        auto read = (*tree)->read_file(r.name);
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->has_value());
    }
    EXPECT_EQ((*tree)->read_file("base/1/regular").value(), std::optional<std::string>("inside"));
    EXPECT_EQ(fs_test::read_file(tmp / "outside"), "outside");
}

// Names that leave the target are refused whatever the operation, with one text.
TEST(TargetTree, NamesOutsideTheTargetAreRefused) {
    fs_test::TempDir tmp;
    const fs::path target = tmp / "target";
    fs::create_directories(target / "base");
    auto tree = TargetTree::open(target);
    ASSERT_TRUE(tree.has_value());
    for (const fs::path& name : {fs::path("../escape"), fs::path("base/../../escape"), tmp / "escape",
                                fs::path("base/.."), fs::path("")}) {
        SCOPED_TRACE(name.string());
        auto created = (*tree)->create_file(name, 0600);
        ASSERT_FALSE(created.has_value());
        EXPECT_NE(created.error().text().find("does not name a place inside the target"), std::string::npos)
            << created.error().text();
        EXPECT_FALSE((*tree)->write_file(name, {}, 0600).has_value());
        EXPECT_FALSE((*tree)->make_symlink(name, "x").has_value());
        EXPECT_FALSE((*tree)->read_file(name).has_value());
    }
    EXPECT_FALSE((*tree)->directory("base/../..").has_value());
    EXPECT_FALSE(fs::exists(tmp / "escape"));
}

// A whole file replaced through the tree: a link, another name of an outside file or
// a FIFO at its name is replaced, never written through or waited on; a file of the
// target alone keeps its mode.
TEST(TargetTree, WriteFileReplacesWhatStandsAtTheName) {
    fs_test::TempDir tmp;
    const fs::path target = tmp / "target";
    const fs::path outside = tmp / "outside";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}},
        {"own file", [](const fs::path& at) { fs_test::write_file(at, "old"); fs::permissions(at, fs::perms(0640)); }},
        {"symbolic link", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
        {"hard link", [&](const fs::path& at) { fs::create_hard_link(outside, at); }},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    const std::string text = "new text\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path());
        fs::create_directories(target);
        fs_test::write_file(outside, "outside");
        c.plant(target / "recovery.signal");
        auto tree = TargetTree::open(target);
        ASSERT_TRUE(tree.has_value());
        auto written = (*tree)->write_file("recovery.signal", std::as_bytes(std::span(text.data(), text.size())),
                                           0600, true);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        EXPECT_EQ(fs_test::read_file(outside), "outside");
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "recovery.signal")));
        EXPECT_EQ(fs_test::read_file(target / "recovery.signal"), text);
        const auto perms = fs::status(target / "recovery.signal").permissions() & fs::perms::all;
        EXPECT_EQ(perms, std::string(c.name) == "own file" ? fs::perms(0640) : fs::perms(0600));
        EXPECT_FALSE(fs::exists(target / "recovery.signal.tmp"));
    }
}

// Only the links the caller allows are followed, and never one the tree made itself.
TEST(TargetTree, OnlyAllowedLinksThatTheTreeDidNotMakeAreFollowed) {
    fs_test::TempDir tmp;
    const fs::path target = tmp / "target";
    fs::create_directories(target);
    fs::create_directories(tmp / "location");
    fs::create_directory_symlink(tmp / "location", target / "allowed");
    fs::create_directory_symlink(tmp / "location", target / "other");
    auto tree = TargetTree::open(target, std::set<fs::path>{"allowed", "made"});
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE((*tree)->make_symlink("made", tmp / "location").has_value());
    for (const char* name : {"allowed/a", "other/b", "made/c"}) {
        auto fd = (*tree)->create_file(name, 0600);
        ASSERT_TRUE(fd.has_value()) << name << ": " << fd.error().text();
    }
    EXPECT_TRUE(fs::exists(tmp / "location/a"));
    EXPECT_FALSE(fs::exists(tmp / "location/b"));
    EXPECT_FALSE(fs::exists(tmp / "location/c"));
    EXPECT_TRUE(fs::is_symlink(target / "allowed"));
    EXPECT_FALSE(fs::is_symlink(target / "other"));
    EXPECT_FALSE(fs::is_symlink(target / "made"));
}

}  // namespace

namespace {

uid_t owner_of(const fs::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// A tree handed to an owner gives that owner every directory, file and link it makes,
// each as it is made, and nothing it found: not a directory that stood there, not a
// file at a name it only read, not what a link in its way leads to. Needs root.
TEST(TargetTree, AnOwnersTreeHandsOverOnlyWhatItMakes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root hands entries over";
    }
    constexpr uid_t k_owner = 65534;
    fs_test::TempDir tmp;
    const fs::path target = tmp / "target";
    const fs::path outside = tmp / "outside";
    fs::create_directories(target / "found");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, target / "found" / "elsewhere");
    auto tree = TargetTree::open(target).value();
    tree->hand_to(dorvane::fs_utils::EntryOwner{k_owner, k_owner});
    ASSERT_TRUE(tree->directory("base/1").has_value());
    ASSERT_TRUE(tree->create_file("base/1/1259", 0600).has_value());
    ASSERT_TRUE(tree->make_symlink("pg_tblspc/16384", outside).has_value());
    const std::string text = "x";
    ASSERT_TRUE(tree->write_file("found/settings", std::as_bytes(std::span(text)), 0666, false, 0600).has_value());
    for (const char* made : {"base", "base/1", "base/1/1259", "pg_tblspc", "pg_tblspc/16384", "found/settings"}) {
        EXPECT_EQ(owner_of(target / made), k_owner) << made;
    }
    struct ::stat st {};
    ASSERT_EQ(::lstat((target / "found/settings").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const fs::path& found : {target, target / "found", target / "found" / "elsewhere", outside}) {
        EXPECT_EQ(owner_of(found), 0u) << found;
    }
    auto below = tree->subtree("base").value();
    ASSERT_TRUE(below->create_file("2", 0600).has_value());
    EXPECT_EQ(owner_of(target / "base/2"), k_owner);
}

}  // namespace
