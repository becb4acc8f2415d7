/*
 * Pins down, mostly as tables of path and expected answer, which entries of a data directory a
 * copy leaves out, and checks the helpers that list, measure and recognise directory trees. The
 * rules take paths relative to the data directory and decide from the text alone, so those tests
 * touch no disk; the tree helpers run on temporary directories. The two meet in counted_size,
 * whose total must leave out what the rules skip.
 */
#include "fs_utils/skip_rules.hpp"

#include <gtest/gtest.h>

#include "fs_utils/paths.hpp"
#include "fs_utils/tree.hpp"
#include "fs_utils/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::fs_utils;

TEST(SkipRules, Files) {
    // The last component decides, compared whole and with case: base/1/nxd-cdc.map is skipped at
    // any depth shown, while dorvane.conf.bak and pg_internal.init/x are kept.
    const std::vector<std::pair<const char*, bool>> cases{
        {"base/1/nxd-cdc.map", true},        {"nxd-cdc.map.temp", true},      {"dorvane.conf", true},
        {"nxdmaster.pid", true},             {"tablespace_map", true},        {"postmaster.opts", true},
        {"base/1/pg_internal.init", true},   {"current_logfiles.tmp", true},  {"postgresql.auto.conf.tmp", true},
        {"postmaster.pid", true},            {"postgresql.auto.conf", false}, {"NXD-CDC.MAP", false},
        {"current_logfiles", false},         {"dorvane.conf.bak", false},     {"pg_internal.init/x", false},
    };
    for (auto [path, skipped] : cases) {
        EXPECT_EQ(should_skip_file(path), skipped) << path;
    }
    // Narrower than the skip rule: postmaster.opts is skipped above but is no pid file.
    for (auto [path, pid] : std::vector<std::pair<const char*, bool>>{
             {"postmaster.pid", true}, {"nxdmaster.pid", true}, {"postmaster.opts", false}, {"postmaster.pid.x", false}}) {
        EXPECT_EQ(is_pid_file(path), pid) << path;
    }
}

TEST(SkipRules, DirectoriesLookOnlyBelowTheRoot) {
    struct Case {
        const char* relative;
        bool include_wal;
        bool skipped;
    };
    // The first component must match in full, so pg_notify_old and pg_wal.old are kept. The flag
    // matters for pg_wal alone; the other listed directories are skipped even when WAL is
    // included.
    const std::vector<Case> cases{
        {"pg_notify/0000", true, true},
        {"pg_notify_old/0000", true, false},
        {"pg_stat_tmp/global.stat", true, true},
        {"pg_replslot/slot/state", true, true},
        {"pg_dynshmem/x", true, true},
        {"pg_serial/0000", true, true},
        {"pg_snapshots/x", true, true},
        {"pg_subtrans/0000", true, true},
        {"pg_wal/000000010000000000000001", false, true},
        {"pg_wal/000000010000000000000001", true, false},
        {"pg_wal.old/x", false, false},
        {"pg_wal", false, true},
        {"base/1/1259", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(should_skip_directory(c.relative, c.include_wal), c.skipped) << c.relative << " " << c.include_wal;
    }
}

// A skipped directory is kept, empty: nothing below it, directories included.
TEST(SkipRules, DirectoriesBelowASkippedDirectoryAreLeftOut) {
    struct Case {
        const char* relative;
        bool include_wal;
        bool skipped;
    };
    // Unlike should_skip_directory, this keeps the skipped directory itself: pg_wal without WAL is
    // false here and true there. pg_wal/archive_status is kept too although it lies below, while
    // pg_wal/summaries goes unless WAL is included.
    const std::vector<Case> cases{
        {"pg_replslot", true, false},
        {"pg_replslot/slot", true, true},
        {"pg_replslot/slot/deeper", true, true},
        {"pg_stat_tmp/x", false, true},
        {"pg_wal", false, false},
        {"pg_wal/archive_status", false, false},
        {"pg_wal/summaries", false, true},
        {"pg_wal/summaries", true, false},
        {"base/1", false, false},
        {"pg_tblspc/16384/PG_15_1/pgsql_tmp", false, false},
        {"pg_tblspc/16384/PG_15_1/pgsql_tmp/x", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(should_skip_subdirectory(c.relative, c.include_wal), c.skipped) << c.relative << " " << c.include_wal;
    }
}

TEST(SkipRules, OnlyTheListedTablespacesAreCopied) {
    const std::vector<std::string> listed{"16384"};
    // The id is compared whole, so 1638 is unlisted although 16384 begins with it. Only a path
    // whose first component is pg_tblspc can be unlisted, and pg_tblspc itself never is.
    const std::vector<std::pair<const char*, bool>> cases{
        {"pg_tblspc", false},
        {"pg_tblspc/16384", false},
        {"pg_tblspc/16384/PG_15_1/5/1259", false},
        {"pg_tblspc/16390", true},
        {"pg_tblspc/16390/PG_15_1", true},
        {"pg_tblspc/1638", true},
        {"base/16390", false},
        {"base/pg_tblspc/16390", false},
    };
    for (auto [path, unlisted] : cases) {
        EXPECT_EQ(is_unlisted_tablespace(path, listed), unlisted) << path;
    }
    // An empty list means that no tablespace is copied, not that the filter is off.
    EXPECT_TRUE(is_unlisted_tablespace("pg_tblspc/16384", {}));
}

TEST(SkipRules, TemporaryEntriesOfTheServer) {
    // One component starting with pgsql_tmp, at any level, makes the path temporary. my_pgsql_tmp
    // only contains the text, and case counts.
    const std::vector<std::pair<const char*, bool>> cases{
        {"base/pgsql_tmp", true},
        {"base/pgsql_tmp/pgsql_tmp4242.0", true},
        {"base/1/pgsql_tmp_spill", true},
        {"pg_tblspc/16384/PG_15_1/pgsql_tmp/x", true},
        {"base/1/16384", false},
        {"base/1/my_pgsql_tmp", false},
        {"PGSQL_TMP", false},
    };
    for (auto [path, temporary] : cases) {
        EXPECT_EQ(is_temporary(path), temporary) << path;
        // WAL is included and no path lies in another skipped directory, so the temporary rule
        // alone decides the answer.
        EXPECT_EQ(should_skip_directory(path, true), temporary) << path;
    }
}

TEST(SkipRules, TablespaceAndInsideTests) {
    EXPECT_FALSE(is_tablespaces_dir("pg_tblspc"));
    EXPECT_TRUE(is_tablespaces_dir("pg_tblspc/16384"));
    // These tests compare text, not whole components: pg_tblspc_old/x passes by its prefix, and
    // below "ase" is found inside base/1.
    EXPECT_TRUE(is_tablespaces_dir("pg_tblspc_old/x"));
    EXPECT_FALSE(is_tablespaces_dir("base"));
    EXPECT_TRUE(belongs_to_tablespace("pg_tblspc/16384/PG_14_202107181/5"));
    EXPECT_FALSE(belongs_to_tablespace("pg_tblspc/16384/PG_15_202209061/5"));
    EXPECT_FALSE(belongs_to_tablespace("PG_14/5"));
    EXPECT_TRUE(is_in_subdir_of("base/1/1259", "ase"));
    EXPECT_FALSE(is_in_subdir_of("global/1262", "base"));
}

TEST(SkipRules, SegmentsAndArchives) {
    // A segment needs a name before the dot and a number after it, which rules out .1 and 16384.
    // while a plus sign before the digits is accepted.
    for (auto [name, segment] : std::vector<std::pair<const char*, bool>>{
             {"16384.1", true}, {"16384.0", true}, {"base/1/16384.12", true}, {"16384.+3", true},
             {"16384", false}, {"16384_vm", false}, {"pg_internal.init", false}, {".1", false}, {"16384.", false}}) {
        EXPECT_EQ(PathContains::is_segment(name), segment) << name;
    }
    // One matching name in the list is enough, wherever it stands.
    EXPECT_TRUE(is_archived_backup({"backup_label", "1ABC.tar.lz4"}));
    EXPECT_TRUE(is_archived_backup({"tar.lz4"}));
    EXPECT_FALSE(is_archived_backup({"1ABC.tar.lz"}));
    EXPECT_FALSE(is_archived_backup({}));
}

TEST(PathHelpers, RelativeParentDirPath) {
    EXPECT_EQ(relative_parent_dir_path("/data/global/pg_control", "/data").value(), "global");
    // A file directly in the root gives an empty path, not an error, and a slash at the end of the
    // root changes nothing.
    EXPECT_EQ(relative_parent_dir_path("/data/PG_VERSION", "/data/").value(), "");
    auto outside = relative_parent_dir_path("/data/global/pg_control", "/other");
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().kind(), dorvane::common_errors::Kind::PrefixError);
    // The path reported is the root that did not fit, not the file.
    EXPECT_EQ(outside.error().arg("path"), "/other");
}

TEST(TreeHelpers, DirectoryTreeAndBackupTest) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "t/b", "");
    fs_test::write_file(tmp / "t/a/c", "");
    fs::create_directory_symlink(tmp / "t/a", tmp / "t/link");
    // b is created before a, yet the names are expected in order. Only the top level is listed: c
    // is absent, and the link appears under its own name.
    EXPECT_EQ(directory_names(tmp / "t", true).value(), (std::vector<std::string>{"a", "b", "link"}));
    EXPECT_TRUE(directory_names(tmp / "missing", false).value().empty());

    fs::create_directories(tmp / "plain/global");
    fs::create_directories(tmp / "plain/base");
    // global and base alone are not enough; the answer turns once pg_tblspc exists as well. An
    // archive file further down makes a directory valid without any of the three.
    EXPECT_FALSE(is_valid_backup_directory(tmp / "plain").value());
    fs::create_directories(tmp / "plain/pg_tblspc");
    EXPECT_TRUE(is_valid_backup_directory(tmp / "plain").value());
    fs_test::write_file(tmp / "archived/1ABC.tar.lz4", "");
    EXPECT_TRUE(is_valid_backup_directory(tmp / "archived").value());
    fs::create_directories(tmp / "empty");
    EXPECT_FALSE(is_valid_backup_directory(tmp / "empty").value());
}

TEST(TreeHelpers, SizesCountLinksThemselves) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "t/ten", "0123456789");
    fs_test::write_file(tmp / "big", std::string(100000, 'x'));
    fs::create_symlink(tmp / "big", tmp / "t/link");
    const auto link_length = (tmp / "big").string().size();
    // The link counts with the length of its stored path, not with the 100000 bytes of the file it
    // leads to.
    EXPECT_EQ(directory_size(tmp / "t"), 10 + link_length);
    EXPECT_EQ(directory_size(tmp / "missing"), 0U);

    // The size of a copy leaves out what the skip rules leave out.
    fs_test::write_file(tmp / "d/base/1/1259", "12345");
    fs_test::write_file(tmp / "d/postmaster.opts", "123");
    fs_test::write_file(tmp / "d/pg_wal/0001", "1234567");
    // Without WAL only the 5 bytes of base/1/1259 count; with it the 7 bytes of pg_wal/0001 make
    // 12. The 3 bytes of postmaster.opts are left out both times.
    EXPECT_EQ(counted_size(tmp / "d", Links::Followed, false).value(), 5U);
    EXPECT_EQ(counted_size(tmp / "d", Links::Followed, true).value(), 12U);
}

TEST(TreeHelpers, CreateSymlinkForceReplacesWhatIsThere) {
    fs_test::TempDir tmp;
    // A directory with a file in it stands at the link's name, so replacing it takes more than
    // unlinking one entry.
    fs_test::write_file(tmp / "link/inside", "x");
    ASSERT_TRUE(create_symlink_force(tmp / "target", tmp / "link").has_value());
    EXPECT_EQ(fs::read_symlink(tmp / "link"), tmp / "target");
    // The second call meets its own link, which dangles because the target was never created. A
    // check that follows links would take the name for free.
    ASSERT_TRUE(create_symlink_force(tmp / "target", tmp / "link").has_value());
    EXPECT_EQ(fs::read_symlink(tmp / "link"), tmp / "target");
    // The missing parent directory is not created for the caller.
    auto failed = create_symlink_force(tmp / "target", tmp / "missing/link");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), dorvane::common_errors::Kind::CreateSymlinkFailed);
}

}  // namespace

namespace {

TEST(SkipRules, WhereTheServerKeepsRelationFilesAndWhatItNeverReads) {
    struct Case {
        const char* relative;
        bool relation_place;
        bool unread_directory;
    };
    // The first answer goes by place alone, so base/5/pgsql_tmp is a relation place. The second
    // asks about a directory at that path: one named like a relation file is never read, nor is
    // one beside the database directories such as base/lost_found, but pgsql_tmp is the server's
    // own. Paths below base/lost_found give false, as the rule names only the directory itself. A
    // path may also start at a tablespace's version directory.
    const std::vector<Case> cases{
        {"base/5/16384", true, true},
        {"global/1262", true, true},
        {"pg_tblspc/16390/PG_15_202209061/5/16391", true, true},
        {"PG_15_202209061/5/16391_incremental", true, true},
        {"base/5", false, false},
        {"base/lost_found", false, true},
        {"base/lost_found/16384", false, false},
        {"base/5/notes/16384", false, false},
        {"base/pgsql_tmp", false, false},
        {"base/5/pgsql_tmp", true, false},
        {"pg_tblspc/16390/PG_15_202209061", false, false},
        {"pg_tblspc/16390/PG_15_202209061/5", false, false},
        {"pg_tblspc/16390/PG_15_202209061/extra", false, true},
        {"pg_wal/000000010000000000000001", false, false},
        {"postgresql.conf", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dorvane::fs_utils::is_relation_file_place(c.relative), c.relation_place) << c.relative;
        EXPECT_EQ(dorvane::fs_utils::is_unread_directory(c.relative), c.unread_directory) << c.relative;
    }
}

}  // namespace
