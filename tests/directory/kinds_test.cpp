// The checking constructors of the directory kinds and their walks, on real trees.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/database_directory.hpp"
#include "directory/empty_directory.hpp"
#include "directory/remove_directory.hpp"
#include "directory/restore_directory.hpp"
#include "fs_utils/tree_fixture.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::directory::Directory;
using dorvane::directory::ErrorKind;
using dorvane::directory::database_directory::DatabaseDir;
using dorvane::directory::empty_directory::EmptyDir;
using dorvane::directory::remove_directory::RemoveDir;
using dorvane::directory::restore_directory::RestoreDir;
using dorvane::walk::Item;
using fs_test::TempDir;
using fs_test::write_file;
namespace versions = dorvane::catalog::backward_compatibility::versions;

using WalkResult = std::expected<void, std::string>;

// Follows symlinks, and the mask keeps the set-id and sticky bits beside the rwx bits, so a
// comparison with 0750 also fails when one of those special bits is set.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Makes the three directories that both `DatabaseDir::new_` and `RestoreDir::new_` take as a valid
// layout. `create_directories` adds absent parents and accepts a root that is already there, so it
// can also fill a target that `EmptyDir` has just made.
void make_layout(const fs::path& root) {
    for (const char* name : {"global", "base", "pg_tblspc"}) {
        fs::create_directories(root / name);
    }
}

// The relative paths an action saw, collected from any worker.
struct Seen {
    // Guards `paths` and `errors` while workers run. `set()` and the direct reads in the tests
    // take no lock, so they belong after the walk has returned.
    std::mutex mutex;
    // A vector rather than a set, so that an item reported twice stays visible: a test can compare
    // `paths.size()` with `set().size()`.
    std::vector<std::string> paths;
    std::size_t errors = 0;

    // The returned callable holds a pointer to this object and its own copy of `root`, so the
    // `Seen` must outlive the walk. An error item is counted and answered with success, which
    // means the action does not end the walk; a test that cares about errors has to look at
    // `errors` itself.
    auto action(const fs::path& root) {
        return [this, root](const Item& item) -> WalkResult {
            std::lock_guard lock(mutex);
            if (!item) {
                ++errors;
                return {};
            }
            // Works on the path text and resolves no links, so a file reached through a tablespace
            // link keeps the link's name, as in "pg_tblspc/16384/...".
            paths.push_back(item->path.lexically_relative(root).string());
            return {};
        };
    }
    std::set<std::string> set() const { return {paths.begin(), paths.end()}; }
};

TEST(DatabaseDir, LayoutCheck) {
    TempDir tmp;
    make_layout(tmp / "full");
    write_file(tmp / "full/base/1/1259", "x");
    fs::create_directories(tmp / "partial/global");
    fs::create_directories(tmp / "partial/base");
    write_file(tmp / "file", "keep");
    fs::create_directories(tmp / "file_tblspc/global");
    fs::create_directories(tmp / "file_tblspc/base");
    write_file(tmp / "file_tblspc/pg_tblspc", "");

    auto full = DatabaseDir::new_(tmp / "full");
    ASSERT_TRUE(full.has_value()) << errors::chain_text(full.error());
    EXPECT_EQ(full->as_path(), tmp / "full");

    struct Case {
        fs::path path;
        ErrorKind kind;
    };
    // The kinds differ by what stands at the path: a directory without "pg_tblspc" and a path that
    // does not exist both give `InvalidDatabaseDir`, while a regular file gives `IsNotADirectory`.
    // `RestoreDir` reports a missing path differently, see its own check.
    for (const Case& c : {Case{tmp / "partial", ErrorKind::InvalidDatabaseDir},
                          Case{tmp / "file", ErrorKind::IsNotADirectory},
                          Case{tmp / "missing/data", ErrorKind::InvalidDatabaseDir}}) {
        auto refused = DatabaseDir::new_(c.path);
        ASSERT_FALSE(refused.has_value()) << c.path;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.path;
        EXPECT_EQ(refused.error().arg("path"), c.path.string());
    }
    // A missing data directory is refused as it is: nothing is made on its way.
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    // The content is compared, not just the presence, so a refusal that truncated or replaced the
    // file would show.
    EXPECT_EQ(fs_test::read_file(tmp / "file"), "keep");

    // Any kind of entry named "pg_tblspc" passes the layout test; its tablespace
    // directory is then refused.
    auto odd = DatabaseDir::new_(tmp / "file_tblspc");
    ASSERT_TRUE(odd.has_value());
    auto tablespaces = odd->tablespaces_dir();
    ASSERT_FALSE(tablespaces.has_value());
    EXPECT_EQ(tablespaces.error().kind(), ErrorKind::IsNotADirectory);
}

TEST(DatabaseDir, VersionFile) {
    TempDir tmp;
    struct Case {
        const char* content;  // nullptr: no file
        // Selects the branch below: when it is set, `error` is not looked at and its `{}` is a
        // mere filler.
        std::optional<versions::BaseVersion> version;
        versions::ErrorKind error;
    };
    // Surrounding blanks and line ends are ignored. "1.4.7" gives `V1_4_0`, so a release maps to a
    // base version and need not be named by it. Readable text that matches no version is
    // `UnknownVersion`, the empty file included; the byte 0xff, which cannot occur in UTF-8, is
    // `ParseVersionError`, the same kind as an absent file.
    for (const Case& c : {Case{"1.5.2\n", versions::BaseVersion::V1_5_2, {}},
                          Case{" \t1.4.7 \r\n", versions::BaseVersion::V1_4_0, {}},
                          Case{"", std::nullopt, versions::ErrorKind::UnknownVersion},
                          Case{"nonsense", std::nullopt, versions::ErrorKind::UnknownVersion},
                          Case{"1.5.2\xff", std::nullopt, versions::ErrorKind::ParseVersionError},
                          Case{nullptr, std::nullopt, versions::ErrorKind::ParseVersionError}}) {
        // A `std::string` must not be built from a null pointer, so the case without a file needs
        // its own label.
        const std::string label = c.content ? c.content : "(missing)";
        // The cases share one directory. Without this the last case would find the file of the
        // case before it; on the first pass there is nothing to remove, which `fs::remove` does
        // not treat as an error.
        fs::remove(tmp / "NXD_VERSION");
        if (c.content != nullptr) {
            write_file(tmp / "NXD_VERSION", c.content);
        }
        // The directory has none of the layout that `new_` asks for; `new_stub` gives an object
        // all the same, so the version file can be tested alone.
        auto version = DatabaseDir::new_stub(tmp.path()).nxd_version();
        if (c.version) {
            ASSERT_TRUE(version.has_value()) << label;
            EXPECT_EQ(*version, *c.version) << label;
        } else {
            ASSERT_FALSE(version.has_value()) << label;
            EXPECT_EQ(version.error().kind(), c.error) << label;
        }
    }
}

TEST(DatabaseDir, TableFilesThroughTablespaceLinks) {
    TempDir tmp;
    // The data directory itself lies below a directory called "base".
    const fs::path data = tmp / "base/data";
    make_layout(data);
    // Each name probes one part of the selection. "1259.1" is a further segment and stays, the
    // "_vm" and "_fsm" forks go, and so do names that are not numbers. The file in "pg_wal" has a
    // name made of digits alone, so its place and not its name must exclude it.
    for (const char* file :
         {"base/1/1259", "base/1/1259.1", "base/1/1259_vm", "base/1/1259_fsm", "base/1/PG_VERSION",
          "base/1/pg_filenode.map", "global/1262", "global/pg_control", "pg_wal/000000010000000000000001",
          "postgresql.conf", "NXD_VERSION"}) {
        write_file(data / file, "x");
    }
    write_file(tmp / "ts/PG_14_202107181/5/16400", "x");
    write_file(tmp / "ts/PG_14_202107181/5/16400_fsm", "x");
    fs::create_directory_symlink(tmp / "ts", data / "pg_tblspc/16384");
    // The link's target does not exist. It must neither appear in the list nor stop the listing of
    // its neighbours.
    fs::create_symlink(tmp / "nowhere", data / "base/1/dangling");

    auto dir = DatabaseDir::new_(data);
    ASSERT_TRUE(dir.has_value());
    std::set<std::string> found;
    for (const fs::path& path : dir->table_files()) {
        found.insert(path.lexically_relative(data).string());
    }
    EXPECT_EQ(found, (std::set<std::string>{"base/1/1259", "base/1/1259.1", "global/1262",
                                            "pg_tblspc/16384/PG_14_202107181/5/16400"}));
}

TEST(DatabaseDir, TablespaceWalks) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    make_layout(data);
    // "5" and "6" become directories holding a file, while "7.1" and "not_a_number" are plain
    // files. The tablespace walk below reports all four, so it filters neither by name nor by
    // type.
    for (const char* entry : {"5/1", "6/1", "7.1", "not_a_number"}) {
        write_file(tmp / "ts/PG_14_202107181" / entry, "x");
    }
    fs::create_directory_symlink(tmp / "ts", data / "pg_tblspc/16384");
    auto dir = DatabaseDir::new_(data);
    ASSERT_TRUE(dir.has_value());
    // Turns a directory error into the string error of the walk. The prefix shows that a failure
    // came from opening the tablespaces directory and not from an item or an action.
    const auto no_dir_error = [](dorvane::directory::Error e) { return "dir: " + e.key(); };

    Seen links;
    // `Seen` locks its own members only, so this vector needs a lock of its own: the action may
    // run on several workers, and `std::vector<bool>` packs its elements into shared words.
    std::mutex is_link_mutex;
    std::vector<bool> is_link;
    ASSERT_TRUE(dir->try_parallel_walk_in_tablespaces_dir_with(
                       [&](const Item& item) -> WalkResult {
                           if (item) {
                               std::lock_guard lock(is_link_mutex);
                               is_link.push_back(item->is_symlink());
                           }
                           return links.action(data)(item);
                       },
                       no_dir_error)
                    .has_value());
    // The link is reported as an item and not entered: nothing below "pg_tblspc/16384" is in the
    // set.
    EXPECT_EQ(links.set(), (std::set<std::string>{"pg_tblspc/16384"}));
    EXPECT_EQ(is_link, std::vector<bool>{true});

    Seen databases;
    ASSERT_TRUE(dir->try_parallel_walk_in_tablespace_with(16384, databases.action(data), no_dir_error).has_value());
    // Here the link is followed, and the items are exactly two levels below it. The version
    // directory "PG_14_202107181" is not reported itself, and neither is the deeper "5/1".
    EXPECT_EQ(databases.set(),
              (std::set<std::string>{"pg_tblspc/16384/PG_14_202107181/5", "pg_tblspc/16384/PG_14_202107181/6",
                                     "pg_tblspc/16384/PG_14_202107181/7.1",
                                     "pg_tblspc/16384/PG_14_202107181/not_a_number"}));

    // A missing "pg_tblspc" is created and walks empty; a file in its place ends the
    // walk with the directory error before anything is walked.
    fs::remove(data / "pg_tblspc/16384");
    // `fs::remove` deletes a directory only when it is empty, so the link had to go first.
    // Removing the link leaves its target in place.
    fs::remove(data / "pg_tblspc");
    Seen none;
    ASSERT_TRUE(dir->try_parallel_walk_in_tablespaces_dir_with(none.action(data), no_dir_error).has_value());
    EXPECT_TRUE(fs::is_directory(data / "pg_tblspc"));
    EXPECT_TRUE(none.paths.empty());
    EXPECT_EQ(none.errors, 0U);
    fs::remove(data / "pg_tblspc");
    write_file(data / "pg_tblspc", "");
    auto refused = dir->try_parallel_walk_in_tablespace_with(16384, none.action(data), no_dir_error);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "dir: is_not_a_directory");
}

TEST(DatabaseDir, RealClusterMadeByInitdb) {
    // The server is not started: what follows reads the files of the data directory and needs no
    // connection.
    auto server = dorvane::testing::TestServer::create({.start = false});
    auto dir = DatabaseDir::new_(server.data_dir());
    ASSERT_TRUE(dir.has_value()) << errors::chain_text(dir.error());
    auto version = dir->nxd_version();
    ASSERT_TRUE(version.has_value());
    // Ties the test to the release of the server the tests run against; with another base version
    // this expectation has to change too.
    EXPECT_EQ(*version, versions::BaseVersion::V1_5_2);
    const auto files = dir->table_files();
    // Paths are compared as text, so the list must spell its entries with the same prefix that
    // `new_` was given.
    const auto has = [&](const fs::path& relative) {
        return std::find(files.begin(), files.end(), server.data_dir() / relative) != files.end();
    };
    // A lower bound, since the exact number depends on the server release. It also keeps the loop
    // below from passing on an empty list.
    EXPECT_GT(files.size(), 100U);
    EXPECT_TRUE(has("global/1262"));
    EXPECT_FALSE(has("global/pg_control"));
    for (const fs::path& file : files) {
        EXPECT_FALSE(file.filename().string().ends_with("_vm") || file.filename().string().ends_with("_fsm")) << file;
    }
}

TEST(RestoreDir, BackupDirectoryCheck) {
    TempDir tmp;
    make_layout(tmp / "plain");
    // Accepted for its name alone: the archive is empty, there is no layout beside it, and "1ABC"
    // differs from the directory's name.
    write_file(tmp / "archived/1ABC.tar.lz4", "");
    fs::create_directories(tmp / "empty");
    fs::create_directories(tmp / "no_tblspc/global");
    fs::create_directories(tmp / "no_tblspc/base");
    write_file(tmp / "file", "");

    for (const char* ok : {"plain", "archived"}) {
        auto dir = RestoreDir::new_(tmp / ok, false);
        ASSERT_TRUE(dir.has_value()) << ok;
        EXPECT_FALSE(dir->parallel());
    }
    struct Case {
        const char* name;
        ErrorKind kind;
    };
    // A missing path is `IsNotADirectory` here, where `DatabaseDir::new_` gives
    // `InvalidDatabaseDir`. An existing directory with neither a full layout nor an archive is
    // `InvalidRestoreDir`.
    for (const Case& c : {Case{"empty", ErrorKind::InvalidRestoreDir}, Case{"no_tblspc", ErrorKind::InvalidRestoreDir},
                          Case{"file", ErrorKind::IsNotADirectory}, Case{"missing", ErrorKind::IsNotADirectory}}) {
        auto refused = RestoreDir::new_(tmp / c.name, true);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
        EXPECT_EQ(refused.error().arg("path"), (tmp / c.name).string());
    }
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(RestoreDir, VersionOfPlainAndCompressedBackups) {
    TempDir tmp;
    make_layout(tmp / "plain");
    write_file(tmp / "plain/NXD_VERSION", "1.5.1\n");
    auto plain = RestoreDir::new_(tmp / "plain", true);
    ASSERT_TRUE(plain.has_value());
    int unpack_calls = 0;
    // Reports success without writing anything; the counter is what proves that a version file
    // already in place is read without unpacking.
    const auto never = [&](const fs::path&, const fs::path&, const fs::path&) -> std::expected<void, errors::IoError> {
        ++unpack_calls;
        return {};
    };
    // Comparing a `std::expected` with a plain value is false when it holds an error, so no
    // separate `has_value()` check is needed.
    EXPECT_EQ(plain->nxd_version(never), versions::BaseVersion::V1_5_1);
    EXPECT_EQ(unpack_calls, 0);

    // A compressed backup: "NXD_VERSION" comes out of <dir>/<dir name>.tar.lz4 into the
    // backup directory and stays there.
    const fs::path compressed = tmp / "K5R2X9QA";
    write_file(compressed / "K5R2X9QA.tar.lz4", "");
    // With the trailing slash `fs::path::filename()` is empty, so an archive name taken from it
    // unprepared would be ".tar.lz4" instead of "K5R2X9QA.tar.lz4".
    auto archived = RestoreDir::new_(compressed.string() + "/", true);
    ASSERT_TRUE(archived.has_value());
    std::vector<fs::path> asked;
    const auto unpack = [&](const fs::path& archive, const fs::path& entry,
                            const fs::path& destination) -> std::expected<void, errors::IoError> {
        asked = {archive, entry, destination};
        write_file(destination / entry, "1.5.0");
        return {};
    };
    EXPECT_EQ(archived->nxd_version(unpack), versions::BaseVersion::V1_5_0);
    ASSERT_EQ(asked.size(), 3U);
    // Normalized because the location matters here, not how the trailing slash was carried into
    // the path.
    EXPECT_EQ(asked[0].lexically_normal(), compressed / "K5R2X9QA.tar.lz4");
    EXPECT_EQ(asked[1], fs::path("NXD_VERSION"));
    EXPECT_TRUE(fs::exists(compressed / "NXD_VERSION"));

    const auto lacking = [](const fs::path& archive, const fs::path&,
                            const fs::path&) -> std::expected<void, errors::IoError> {
        return std::unexpected(errors::IoError(ENOENT, archive));
    };
    // Takes away the file the previous call left. Otherwise it could answer at once, as in the
    // plain backup, and `lacking` would not be reached.
    fs::remove(compressed / "NXD_VERSION");
    auto failed = archived->nxd_version(lacking);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), versions::ErrorKind::GetVersionFromArchiveError);
    ASSERT_NE(failed.error().cause(), nullptr);
}

TEST(RestoreDir, WalksRespectTheParallelFlagAndSelectRelationTrees) {
    TempDir tmp;
    // The backup directory's own path has components that begin with "base" and
    // "global"; only the names inside it select trees.
    const fs::path backup = tmp / "base_disk/global_backups/K1";
    make_layout(backup);
    for (const char* file : {"global/1262", "base/1/1259", "base/1/1259_vm", "pg_wal/000000010000000000000001",
                             "backup_label", "PG_14_202107181/5/16400"}) {
        write_file(backup / file, "x");
    }
    // The same kind of tree as "PG_14_202107181" at the top, but below "pg_tblspc". The full walk
    // reports it and the table walk does not, so a version directory counts only directly inside
    // the backup.
    write_file(backup / "pg_tblspc/16384/PG_14_202107181/5/16401", "x");

    // Without `parallel` no second action starts before the first returned, and the
    // items come in walker order.
    auto sequential = RestoreDir::new_(backup, false);
    ASSERT_TRUE(sequential.has_value());
    std::atomic<int> running{0};
    // Neither `most` nor `order` is locked: they rely on the very property under test, that the
    // actions of a sequential walk do not overlap.
    int most = 0;
    std::vector<std::string> order;
    ASSERT_TRUE(sequential
                    ->try_parallel_walk_with([&](const Item& item) -> WalkResult {
                        // `++running` yields the new count, so actions that run one at a time give
                        // 1 and two overlapping ones would give 2.
                        most = std::max(most, ++running);
                        if (!item) {
                            return std::unexpected(item.error().text());
                        }
                        order.push_back(item->path.lexically_relative(backup).string());
                        --running;
                        return {};
                    })
                    .has_value());
    EXPECT_EQ(most, 1);
    std::vector<std::string> walker_order;
    dorvane::walk::Walker walker(backup);
    // The walks of a directory do not report their own root, which would appear as ".", so the
    // reference list has to leave it out as well.
    dorvane::walk::skip_start(walker);
    while (auto item = walker.next()) {
        walker_order.push_back((*item)->path.lexically_relative(backup).string());
    }
    EXPECT_EQ(order, walker_order);

    auto parallel = RestoreDir::new_(backup, true);
    ASSERT_TRUE(parallel.has_value());
    Seen all;
    ASSERT_TRUE(parallel->try_parallel_walk_with(all.action(backup)).has_value());
    // Several workers give no fixed order, hence sets here and vectors in the sequential
    // comparison above.
    EXPECT_EQ(all.set(), std::set<std::string>(walker_order.begin(), walker_order.end()));

    Seen tables;
    ASSERT_TRUE(parallel->try_parallel_walk_in_tables_with(tables.action(backup)).has_value());
    // Whole trees are selected, directories included, and "1259_vm" stays in. This differs from
    // `DatabaseDir::table_files()`, which picks single files and drops the forks.
    EXPECT_EQ(tables.set(), (std::set<std::string>{"global", "global/1262", "base", "base/1", "base/1/1259",
                                                   "base/1/1259_vm", "PG_14_202107181", "PG_14_202107181/5",
                                                   "PG_14_202107181/5/16400"}));
    // The set would hide an item that was delivered twice, for instance by two walks covering the
    // same tree; the raw count does not.
    EXPECT_EQ(tables.paths.size(), tables.set().size());
    EXPECT_EQ(tables.errors, 0U);
}

TEST(EmptyDir, CreatesOrAcceptsOnlyEmptyDirectories) {
    TempDir tmp;
    // The mask belongs to the whole process. With 022 the requested mode survives intact (0750 &
    // ~022 = 0750). It is put back before the first assertion, because a failing `ASSERT_TRUE`
    // returns at once and would leave it changed for later tests.
    const mode_t old_mask = ::umask(022);
    auto created = EmptyDir::with_mode(tmp / "new/target", 0750);
    fs::create_directories(tmp / "kept");
    // Set explicitly, as `create_directories` under this mask gives 0755. The value must differ
    // from the 0750 asked for below to show whether an existing directory is altered.
    fs::permissions(tmp / "kept", fs::perms(0700));
    auto kept = EmptyDir::with_mode(tmp / "kept", 0750);
    ::umask(old_mask);
    ASSERT_TRUE(created.has_value());
    // The parent made on the way gets the requested mode too, not the default one.
    EXPECT_EQ(mode_of(tmp / "new"), fs::perms(0750));
    EXPECT_EQ(mode_of(tmp / "new/target"), fs::perms(0750));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(mode_of(tmp / "kept"), fs::perms(0700));

    write_file(tmp / "hidden/.x", "");
    fs::create_directories(tmp / "dangling");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling/link");
    fs::create_directories(tmp / "subdir/empty");
    write_file(tmp / "file", "");
    struct Case {
        const char* name;
        ErrorKind kind;
    };
    // Any entry makes a directory non-empty: a dot file, a link whose target does not exist, or a
    // subdirectory that is empty itself. A check that followed the link or counted only regular
    // files would miss some of these.
    for (const Case& c : {Case{"hidden", ErrorKind::InvalidEmptyDir}, Case{"dangling", ErrorKind::InvalidEmptyDir},
                          Case{"subdir", ErrorKind::InvalidEmptyDir}, Case{"file", ErrorKind::IsNotADirectory}}) {
        auto refused = EmptyDir::with_mode(tmp / c.name, 0750);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
        EXPECT_EQ(refused.error().arg("path"), (tmp / c.name).string());
    }
}

TEST(EmptyDir, FilledTargetIsCheckedAgain) {
    TempDir tmp;
    auto left_empty = EmptyDir::with_mode(tmp / "left_empty", 0750);
    ASSERT_TRUE(left_empty.has_value());
    // The conversion is called on an rvalue and uses up the `EmptyDir`, so `left_empty` must not
    // be used as a directory afterwards, even though the conversion is refused.
    auto not_backup = std::move(*left_empty).into_restore_dir();
    ASSERT_FALSE(not_backup.has_value());
    EXPECT_EQ(not_backup.error().kind(), ErrorKind::InvalidRestoreDir);

    auto backup = EmptyDir::with_mode(tmp / "backup", 0750);
    auto data = EmptyDir::with_mode(tmp / "data", 0750);
    ASSERT_TRUE(backup.has_value() && data.has_value());
    // The layout appears behind the back of both objects, so the conversions succeed only if they
    // look at the disk again.
    make_layout(tmp / "backup");
    make_layout(tmp / "data");
    auto restore_dir = std::move(*backup).into_restore_dir();
    ASSERT_TRUE(restore_dir.has_value());
    // No flag was passed: a restore directory made from an `EmptyDir` is parallel by default.
    EXPECT_TRUE(restore_dir->parallel());
    auto database_dir = std::move(*data).into_database_dir();
    ASSERT_TRUE(database_dir.has_value());
    EXPECT_EQ(database_dir->as_path(), tmp / "data");
}

TEST(GenericDirectory, SizeChecksumAndProvidedWalk) {
    TempDir tmp;
    write_file(tmp / "dir/file", "0123456789");
    write_file(tmp / "big", std::string(100000, 'x'));
    fs::create_symlink(tmp / "big", tmp / "dir/link");
    // `with_mode` would refuse this directory, as it already holds entries; the stub skips that
    // check.
    auto dir = EmptyDir::new_stub(tmp / "dir");
    // A link counts with its own size, which is the length of the path it stores, and not with the
    // 100000 bytes of its target. The directory adds nothing.
    EXPECT_EQ(dir.size(), 10 + (tmp / "big").string().size());

    write_file(tmp / "abc/file", "abc");
    auto checksum = Directory::new_stub(tmp / "abc").dir_checksum(dorvane::progressbar::MaybeProgressBar::empty());
    ASSERT_TRUE(checksum.has_value());
    // A fixed number, so that a change in how the checksum is computed shows even when two fresh
    // checksums would still agree with each other.
    EXPECT_EQ(*checksum, 16850648020526017870ULL);

    // The provided walk does not follow a link to a directory: the link is one item.
    write_file(tmp / "elsewhere/inner", "x");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "dir/dirlink");
    Seen seen;
    ASSERT_TRUE(dir.try_parallel_walk_with(seen.action(tmp / "dir")).has_value());
    EXPECT_EQ(seen.set(), (std::set<std::string>{"file", "link", "dirlink"}));
}

TEST(RemoveDir, DeletesTheWholeTreeAndCountsBytes) {
    TempDir tmp;
    write_file(tmp / "K1/base/1/1259", "0123456789");
    write_file(tmp / "K1/backup_label", "12345");
    // Directories without files must go as well, and they add nothing to the byte count.
    fs::create_directories(tmp / "K1/pg_wal/archive_status");
    auto dir = Directory::new_(tmp / "K1");
    ASSERT_TRUE(dir.has_value());
    std::atomic<std::uint64_t> removed{0};
    // `RemoveDir` takes over the `Directory`, so `dir` is not used again. The counter is passed
    // separately and read after the walk has returned.
    ASSERT_TRUE(RemoveDir(std::move(*dir))
                    .try_parallel_walk_with(dorvane::progressbar::MaybeProgressBar::empty(), removed)
                    .has_value());
    EXPECT_FALSE(fs::exists(tmp / "K1"));
    // The two files hold 10 and 5 bytes; the sizes of the directories are not counted.
    EXPECT_EQ(removed.load(), 15U);
}

}  // namespace
