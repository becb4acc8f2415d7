/*
 * Checks what may stand in a backup and how a file in it is opened. The first test is a plain
 * table of relative paths and file types that touches no disk. The others build real trees in a
 * temporary directory, swap one component for something else and look at the error kind, which
 * tells a refused entry from a missing file and from a path outside the backup. Where the open
 * succeeds, the descriptor must also come back in blocking mode.
 */
#include "fs_utils/backup_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "fs_utils/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::common_errors::Kind;
using dorvane::fs_utils::allowed_backup_entry;
using dorvane::fs_utils::open_backup_file;
using dorvane::walk::FileType;

TEST(AllowedBackupEntry, FilesAndDirectoriesWhereTheLayoutHasThemAndNoLink) {
    struct Case {
        const char* relative;
        FileType type;
        bool allowed;
    };
    // Path and type decide together, so some paths appear more than once: base/5/16384 passes as a
    // regular file but neither as a directory nor as Other, and pg_tblspc/16384 passes as a
    // directory but not as a link.
    const Case cases[] = {
        {"", FileType::Directory, true},
        {"", FileType::Symlink, false},
        {"base/5/16384", FileType::Regular, true},
        {"base/5", FileType::Directory, true},
        {"base/5/16384", FileType::Directory, false},
        {"global/1262", FileType::Directory, false},
        {"base/pgsql_tmp/pgsql_tmp1.0.sharedfileset", FileType::Directory, true},
        {"pg_tblspc/16384", FileType::Symlink, false},
        {"pg_tblspc/16384", FileType::Directory, true},
        {"pg_tblspc/16384/PG_15_1/5", FileType::Directory, true},
        {"pg_tblspc/16384/PG_15_1/5/16390", FileType::Directory, false},
        {"pg_tblspc/16384/PG_15_1", FileType::Symlink, false},
        {"PG_15_1/5/16390_incremental", FileType::Directory, false},
        {"pg_wal/archive_status", FileType::Directory, true},
        {"global", FileType::Symlink, false},
        {"postgresql.conf", FileType::Symlink, false},
        {"base/5/16384", FileType::Other, false},
        // Directories the server never reads: copied as they stood.
        {"base/5/notes", FileType::Directory, true},
        {"base/5/notes/1259", FileType::Directory, true},
        {"base/lost_found/5", FileType::Directory, true},
        {"global/PG_VERSION", FileType::Directory, false},
        {"pg_tblspc/16384/PG_15_1/5/extra", FileType::Directory, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed_backup_entry(c.relative, c.type), c.allowed) << c.relative;
    }
}

// A link swapped in after a walk listed the tree, at any component, is refused when
// the file is opened; so are a FIFO (without waiting for a writer) and a directory.
TEST(OpenBackupFile, NoLinkOnTheWayAndOnlyARegularFile) {
    fs_test::TempDir tmp;
    const fs::path backup = tmp / "backup";
    // Holds 1/1259 just as base does, so with base replaced by a link to it the full path still
    // leads to an existing regular file. Only the link itself can then be the reason for the
    // refusal.
    const fs::path outside = tmp / "outside";
    fs_test::write_file(outside / "1/1259", "outside");
    const fs::path file = backup / "base/1/1259";
    struct Case {
        const char* name;
        // Runs on a freshly written tree, just before the open, and changes the one thing the row
        // is about.
        std::function<void()> plant;
        std::optional<Kind> error;  // none: opened
    };
    const Case cases[] = {
        {"regular file", [] {}, std::nullopt},
        {"link for the file", [&] { fs::remove(file); fs::create_symlink(outside / "1/1259", file); }, Kind::BackupEntryRefused},
        {"link for a directory on the way", [&] { fs::remove_all(backup / "base"); fs::create_directory_symlink(outside, backup / "base"); }, Kind::BackupEntryRefused},
        {"fifo", [&] { fs::remove(file); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, Kind::BackupEntryRefused},
        {"directory", [&] { fs::remove(file); fs::create_directories(file); }, Kind::BackupEntryRefused},
        {"backup directory is a link", [&] { fs::rename(backup, tmp / "real"); fs::create_directory_symlink(tmp / "real", backup); }, Kind::BackupEntryRefused},
        {"missing", [&] { fs::remove(file); }, Kind::OpenFileError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all takes away a link without following it, so when the previous row left the
        // backup directory as a link, the tree moved to "real" stays behind and needs its own
        // removal.
        fs::remove_all(backup);
        fs::remove_all(tmp / "real");
        fs_test::write_file(file, "inside");
        c.plant();
        auto opened = open_backup_file(backup, file, O_RDONLY);
        if (!c.error) {
            ASSERT_TRUE(opened.has_value()) << errors::chain_text(opened.error());
            char buffer[16] = {};
            // The buffer is zeroed and longer than the six bytes of "inside", so the text read is
            // terminated for the comparison below.
            EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 6);
            EXPECT_EQ(std::string(buffer), "inside");
            // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set. The caller
            // asked for O_RDONLY alone, so that flag must not be left on the descriptor it gets.
            EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
            continue;
        }
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind(), *c.error);
    }
    // A path outside the backup directory is no entry of it.
    EXPECT_EQ(open_backup_file(backup, outside / "1/1259", O_RDONLY).error().kind(), Kind::PrefixError);
    // The file the links led to is still there with its content after every row, so neither the
    // opens nor the clean-up between rows reached through a link.
    EXPECT_EQ(fs_test::read_file(outside / "1/1259"), "outside");
}

// A link above the backup directory is the administrator's own (a backups directory
// moved to another disk, say): files below it open, and their status comes along.
TEST(OpenBackupFile, ALinkAboveTheBackupDirectoryIsFollowed) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "disk/backups/backup/base/1/1259", "inside");
    fs::create_directory_symlink(tmp / "disk", tmp / "moved");
    // The link is "moved", two levels above the backup directory, which is itself a real
    // directory. That is the difference from the row above where the backup directory is the link
    // and the open is refused.
    const fs::path backup = tmp / "moved/backups/backup";
    auto opened = dorvane::fs_utils::open_backup_file_with_status(backup, backup / "base/1/1259", O_RDONLY);
    ASSERT_TRUE(opened.has_value()) << errors::chain_text(opened.error());
    // Six is the length of "inside": the status describes the file that was opened.
    EXPECT_EQ(opened->status.st_size, 6);
    EXPECT_TRUE(S_ISREG(opened->status.st_mode));
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    // Below it, a link is still refused.
    fs::remove(backup / "base/1/1259");
    // The link's target lies inside the same backup, named by its real path, so a link is refused
    // for being one and not only when it leads out.
    fs::create_symlink(tmp / "disk/backups/backup/base/1", backup / "base/1/1259");
    EXPECT_EQ(open_backup_file(backup, backup / "base/1/1259", O_RDONLY).error().kind(), Kind::BackupEntryRefused);
}

}  // namespace
