// Whoever can write into a backups directory may plant a link to a directory
// elsewhere at the name a new backup takes next: the backup's own directory, one of
// the directories the backup makes, its WAL directory or a tablespace's directory.
// Each backup form is held at the moment it makes those (or, for a directory the
// direct copy made already, swapped for a link once made): nothing lands outside, and
// the backup fails, recorded as such, leaving the planted link where it was.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/files.hpp"
#include "support/hold_point.hpp"
#include "support/restored_cluster.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::ArchivingSource;
using dorvane::testing::TempDir;

// What the planter does while the backup stands at `point`, below the backup's
// directory: a link named `link` ("" for the backup's own name) to the directory
// outside, with the real directories above it made first; with `swap`, the directory
// already at `link` is moved aside first, and with `remake` a new empty directory takes
// its place instead of a link (the files written next land in the one moved aside).
struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* point;
    std::string link;
    bool swap = false;
    bool remake = false;
};

TEST(NewBackupPlants, NoLinkAtAnyLevelOfANewBackupIsFollowed) {
    ArchivingSource source;
    const fs::path location = source.server.root() / "ts";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    source.server.psql("CREATE TABLESPACE ts LOCATION '" + location.string() + "';"
                       "CREATE TABLE t TABLESPACE ts AS SELECT g AS id FROM generate_series(1, 1000) g;");
    const std::string oid = source.server.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'ts';");
    const std::string tablespace_dir = "pg_tblspc/" + oid;

    const std::vector<std::string> direct{"--direct", "-D", source.server.data_dir().string()};
    const std::vector<std::string> direct_c{"--direct", "-c", "-D", source.server.data_dir().string()};
    const std::vector<Case> cases{
        {"direct: its own name", direct, "backup_dir", ""},
        {"direct: a directory it makes", direct, "backup_dir_made", "global"},
        {"direct: a tablespace's directory", direct, "backup_dir_made", tablespace_dir},
        {"direct: a directory it made, swapped", direct, "directories_made", "global", true},
        {"direct: a directory it made, moved away and made again", direct, "directories_made", "global", true, true},
        {"direct -c: its own name", direct_c, "backup_dir", ""},
        {"streamed: its own name", {}, "backup_dir", ""},
        {"streamed: a directory it makes", {}, "backup_dir_made", "global"},
        {"streamed: its WAL directory", {}, "backup_dir_made", "pg_wal"},
        {"streamed: a tablespace's directory", {}, "backup_dir_made", tablespace_dir},
        {"streamed -c: its own name", {"-c"}, "backup_dir", ""},
        {"streamed -c: its WAL directory", {"-c"}, "backup_dir_made", "wal"},
    };
    TempDir tmp;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = tmp / std::to_string(++n);
        const fs::path outside = dir / "outside";
        fs::create_directories(outside);
        dorvane::testing::HoldPoint hold(dir, c.point);
        std::vector<std::string> args{"backup", "-f", "-B", source.backups().string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto connection = dorvane::testing::connection_options(source.server);
        args.insert(args.end(), connection.begin(), connection.end());
        const fs::path err = dir / "stderr";
        const pid_t run = dorvane::testing::start_dorvane(args, err, {hold.env()});
        ASSERT_TRUE(hold.reached()) << dorvane::testing::read_file(err);

        const dorvane::catalog::Backup held = dorvane::testing::newest_backup(source.backups());
        const fs::path backup_dir = source.backups() / held.identifier().text();
        const fs::path link = c.link.empty() ? backup_dir : backup_dir / c.link;
        fs::create_directories(link.parent_path());
        if (c.swap) {
            fs::rename(link, link.string() + ".moved");
        }
        if (c.remake) {
            fs::create_directory(link);
        } else {
            fs::create_directory_symlink(outside, link);
        }
        hold.release();
        int status = 0;
        ASSERT_EQ(::waitpid(run, &status, 0), run);
        const std::string log = dorvane::testing::read_file(err);

        EXPECT_TRUE(fs::is_empty(outside)) << log;
        ASSERT_TRUE(WIFEXITED(status)) << log;
        EXPECT_EQ(WEXITSTATUS(status), 1) << log;
        const dorvane::catalog::Backup record = dorvane::testing::newest_backup(source.backups());
        EXPECT_EQ(record.identifier(), held.identifier());
        EXPECT_FALSE(record.status().is_done()) << log;
        if (c.link.empty()) {
            // Not the run's own directory: left as it was.
            EXPECT_TRUE(fs::is_symlink(backup_dir)) << log;
        }
    }
}

}  // namespace
