#include "fs_utils/copy_engine.hpp"

#include <sys/stat.h>

#include <climits>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "directory/local_target.hpp"
#include <xxhash.h>

#include "files/archive_file/archive_functions.hpp"
#include "fs_utils/file_copy.hpp"
#include "fs_utils/tree_fixture.hpp"
#include "support/log_capture.hpp"
#include "sys/write_behind.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::fs_utils;
using dorvane::progressbar::MaybeProgressBar;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// A small data directory with a tablespace linked from pg_tblspc to a directory outside
// it. It lies below directories named pg_serial and base, which must not matter.
class CopyEngineTest : public ::testing::TestWithParam<std::uint64_t> {
protected:
    void SetUp() override {
        data = tmp / "pg_serial/base/data";
        for (auto [file, content] : std::vector<std::pair<std::string, std::string>>{
                 {"PG_VERSION", "15\n"},
                 {"global/pg_control", random_bytes(8192, 1)},
                 {"global/1262", random_bytes(16384, 2)},
                 {"base/1/1259", random_bytes(3 << 20, 3)},
                 {"base/1/1259_fsm", random_bytes(24576, 4)},
                 {"base/1/16384.1", random_bytes(1 << 20, 5)},
                 {"base/1/pg_internal.init", "cache"},
                 {"pg_wal/000000010000000000000001", random_bytes(65536, 6)},
                 {"pg_stat_tmp/global.stat", "stat"},
                 {"pg_replslot/slot/state", "slot"},
                 {"pg_notify_old/0000", "kept"},
                 {"pg_xact/0000", random_bytes(8192, 7)},
                 {"postmaster.opts", "opts"},
                 {"postmaster.pid", "123"},
                 {"postgresql.auto.conf", "# auto"},
                 {"dorvane.conf", "restore_command = ''"},
                 {"empty_file", ""},
                 // The server's temporary files: never copied, nor their directories.
                 {"base/pgsql_tmp/pgsql_tmp4242.0", "sort run"},
                 {"base/1/pgsql_tmp_spill", "spill"},
             }) {
            fs_test::write_file(data / file, content);
        }
        fs::create_directories(data / "pg_wal/archive_status");
        fs::create_directories(data / "pg_tblspc");
        fs_test::write_file(tmp / "ts/PG_15_202209061/5/16400", random_bytes(200000, 8));
        fs_test::write_file(tmp / "ts/PG_15_202209061/pgsql_tmp/pgsql_tmp77.3", "tablespace sort run");
        fs::create_directories(tmp / "ts/PG_15_202209061/6");  // an empty database directory
        fs::create_directory_symlink(tmp / "ts", data / "pg_tblspc/16384");
        ::chmod((data / "base").c_str(), 0700);
        ::chmod((data / "pg_xact").c_str(), 0750);
        ::chmod((data / "postmaster.pid").c_str(), 0600);
        ::chmod((tmp / "ts/PG_15_202209061").c_str(), 0700);
        fs::create_directories(tmp / "backup");
        fs::create_directories(tmp / "restored");
    }

    // The data directory as seen through its links, without what a backup leaves out:
    // the server's own state files, its process-id file, the settings file of a
    // restore, what is in the directories of transient state (the directories stay),
    // temporary files and their directories, and WAL unless it is asked for.
    fs_test::Snapshot expected_copy(bool include_wal) const {
        std::vector<std::string> left_out{
            "base/1/pg_internal.init",
            "pg_stat_tmp/global.stat",
            "pg_replslot/slot",
            "pg_replslot/slot/state",
            "postmaster.opts",
            "postmaster.pid",
            "dorvane.conf",
            "base/pgsql_tmp",
            "base/pgsql_tmp/pgsql_tmp4242.0",
            "base/1/pgsql_tmp_spill",
            "pg_tblspc/16384/PG_15_202209061/pgsql_tmp",
            "pg_tblspc/16384/PG_15_202209061/pgsql_tmp/pgsql_tmp77.3",
        };
        if (!include_wal) {
            left_out.emplace_back("pg_wal/000000010000000000000001");
        }
        fs_test::Snapshot out = fs_test::snapshot(data, true);
        for (const std::string& relative : left_out) {
            EXPECT_EQ(out.erase(relative), 1U) << relative;
        }
        // A backup is open to no other user: directories at most 0750, files 0640.
        for (auto& [relative, value] : out) {
            const std::size_t end = value.find(' ', 2);
            const bool dir = value.starts_with("d ");
            if (!dir && !value.starts_with("f ")) {
                continue;
            }
            const auto mode = static_cast<mode_t>(std::stoul(value.substr(2, end == std::string::npos ? end : end - 2)));
            const mode_t capped = mode & (dir ? 0750 : 0640);
            value = value.substr(0, 2) + std::to_string(capped) + (end == std::string::npos ? "" : value.substr(end));
        }
        return out;
    }

    fs_test::TempDir tmp;
    fs::path data;
};

TEST_P(CopyEngineTest, BackupAndRestoreCopyEverythingButSkippedFiles) {
    const auto params = CopyParameters::new_(GetParam(), false);
    const auto source_before = fs_test::snapshot(data, false);

    auto copied = copy_files_to_backup(BackupType::copy(CopyableObject::new_(data, tmp / "backup")), params,
                                       MaybeProgressBar::empty(), true);
    ASSERT_TRUE(copied.has_value()) << errors::chain_text(copied.error());

    const auto expected = expected_copy(false);
    const auto backup = fs_test::snapshot(tmp / "backup", false);
    EXPECT_EQ(backup, expected);  // tablespace files are real directories below pg_tblspc/16384
    EXPECT_EQ(backup.count("pg_wal/000000010000000000000001"), 0U);
    EXPECT_EQ(backup.at("pg_wal/archive_status").substr(0, 1), "d");
    // A skipped directory is kept, empty: a slot's directory without its state would
    // keep the copy from starting.
    EXPECT_EQ(backup.at("pg_replslot").substr(0, 1), "d");
    EXPECT_EQ(backup.count("pg_replslot/slot"), 0U);
    EXPECT_EQ(backup.at("base"), "d " + std::to_string(0700));
    EXPECT_EQ(backup.count("pg_tblspc/16384/PG_15_202209061/6"), 1U);
    for (const char* temporary : {"base/pgsql_tmp", "base/1/pgsql_tmp_spill", "pg_tblspc/16384/PG_15_202209061/pgsql_tmp"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "backup" / temporary))) << temporary;
    }
    std::uint64_t total = 0;
    for (auto& [relative, value] : expected) {
        if (value.starts_with("f ")) total += fs::file_size(data / relative);
    }
    EXPECT_EQ(*copied, total);
    EXPECT_EQ(fs_test::snapshot(data, false), source_before);
    EXPECT_FALSE(fs::exists(tmp / "backup/postmaster.pid"));

    // A backup made before the process-id file was left out still holds one: the
    // restore leaves it behind, so the copy starts and names no running server.
    fs_test::write_file(tmp / "backup/postmaster.pid", "4242\n");
    auto into = dorvane::directory::local_target::LocalTarget::claim(tmp / "restored", 0750);
    ASSERT_TRUE(into.has_value());
    auto restored = copy_files_from_backup(tmp / "backup", **into, params, MaybeProgressBar::empty(), true, true);
    ASSERT_TRUE(restored.has_value()) << errors::chain_text(restored.error());
    EXPECT_EQ(*restored, total);
    EXPECT_EQ(fs_test::snapshot(tmp / "restored", false), backup);
    EXPECT_FALSE(fs::exists(tmp / "restored/postmaster.pid"));
}

TEST_P(CopyEngineTest, StoppedClusterKeepsItsWal) {
    auto copied = copy_files_to_backup(BackupType::copy(CopyableObject::new_(data, tmp / "backup")),
                                       CopyParameters::new_(GetParam(), true), MaybeProgressBar::empty(), true);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(fs_test::snapshot(tmp / "backup", false), expected_copy(true));
    EXPECT_TRUE(fs::exists(tmp / "backup/pg_wal/000000010000000000000001"));

    // A restore copies pg_wal only when asked to.
    auto into = dorvane::directory::local_target::LocalTarget::claim(tmp / "restored", 0750);
    ASSERT_TRUE(into.has_value());
    ASSERT_TRUE(copy_files_from_backup(tmp / "backup", **into, CopyParameters::new_(GetParam(), true),
                                       MaybeProgressBar::empty(), false, true)
                    .has_value());
    EXPECT_FALSE(fs::exists(tmp / "restored/pg_wal/000000010000000000000001"));
    EXPECT_TRUE(fs::exists(tmp / "restored/pg_wal/archive_status"));
}

INSTANTIATE_TEST_SUITE_P(Workers, CopyEngineTest, ::testing::Values(1, 4));

// A backup copies the tablespaces it listed at its start and nothing else found in
// pg_tblspc: neither a link made later nor a directory standing there.
TEST(CopyEngine, OnlyTheListedTablespacesAreCopied) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "data/base/1/1259", "x");
    fs::create_directories(tmp / "data/pg_tblspc");
    for (const char* oid : {"16384", "16385"}) {
        fs_test::write_file(tmp / ("ts" + std::string(oid)) / "PG_15_1/5/16400", oid);
        fs::create_directory_symlink(tmp / ("ts" + std::string(oid)), tmp / "data/pg_tblspc" / oid);
    }
    fs_test::write_file(tmp / "data/pg_tblspc/16386/PG_15_1/5/16400", "in place");
    fs::create_directories(tmp / "backup");
    auto params = CopyParameters::new_(2, false);
    params.tablespaces = std::vector<std::string>{"16384"};
    auto copied = copy_files_to_backup(BackupType::copy(CopyableObject::new_(tmp / "data", tmp / "backup")), params,
                                       MaybeProgressBar::empty(), true);
    ASSERT_TRUE(copied.has_value()) << errors::chain_text(copied.error());
    EXPECT_TRUE(fs::is_regular_file(tmp / "backup/pg_tblspc/16384/PG_15_1/5/16400"));
    EXPECT_TRUE(fs::is_directory(tmp / "backup/pg_tblspc"));
    for (const char* oid : {"16385", "16386"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "backup/pg_tblspc" / oid))) << oid;
    }
}

// Whoever can write into the backups directory may plant a link where the copy makes
// a directory next: the copy fails, and nothing lands where the link points.
TEST(CopyEngine, ALinkPlantedAtADirectorysNameIsNeverFollowed) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "data/base/1/1259", "x");
    fs_test::write_file(tmp / "data/global/1262", "y");
    fs::create_directories(tmp / "outside");
    fs::create_directories(tmp / "backup");
    fs::create_directory_symlink(tmp / "outside", tmp / "backup/base");
    auto copied = copy_files_to_backup(BackupType::copy(CopyableObject::new_(tmp / "data", tmp / "backup")),
                                       CopyParameters::new_(2, false), MaybeProgressBar::empty(), true);
    ASSERT_FALSE(copied.has_value());
    EXPECT_NE(errors::chain_text(copied.error()).find("is not a directory"), std::string::npos)
        << errors::chain_text(copied.error());
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));

    fs::create_directories(tmp / "root/a");
    fs_test::write_file(tmp / "root/a/file", "content");
    fs::create_directories(tmp / "copy");
    fs::create_directory_symlink(tmp / "outside", tmp / "copy/a");
    auto tree = TargetTree::open_new(tmp / "copy");
    ASSERT_TRUE(tree.has_value());
    EXPECT_FALSE(copy_file_contents(tmp / "root/a/file", **tree, "a/file").has_value());
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

// Sockets and FIFOs are not copied. What a copy cannot reach is passed over, each named
// in a warning: links that lead nowhere (a missing target, a file on the way), loops of
// links, a link back to a directory the copy is in, a path longer than the system
// takes (below the source or below the target). The links the layout needs ("pg_wal"
// when WAL is copied, a listed tablespace's) must lead to their files.
TEST(CopyEngine, WhatCannotBeReachedIsPassedOverButTheLayoutsLinks) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "data/base/1/1259", "x");
    ASSERT_EQ(::mkfifo((tmp / "data/fifo").c_str(), 0600), 0);
    fs::create_symlink(tmp / "nowhere", tmp / "data/pg_tblspc_link");
    fs::create_symlink(tmp / "missing/dir/file", tmp / "data/base/1/old.conf");
    fs::create_symlink(tmp / "data/base/1/1259/below", tmp / "data/through_a_file");
    fs::create_symlink("loop", tmp / "data/loop");
    fs::create_symlink("ring_b", tmp / "data/ring_a");
    fs::create_symlink("ring_a", tmp / "data/ring_b");
    fs::create_directory_symlink("../..", tmp / "data/base/1/back");
    // A path that fits below the source but not below the target's longer root.
    const std::string backup_name = "backup" + std::string(200, 'b');
    const std::size_t free_below = PATH_MAX - 1 - (tmp / backup_name).native().size() - 1;
    std::string near_limit = "deep";
    while (near_limit.size() + 200 < free_below) {
        near_limit += "/" + std::string(199, 'n');
    }
    const fs::path too_long = near_limit + "/" + std::string(free_below - near_limit.size(), 'l');
    fs::create_directories(tmp / "data" / too_long.parent_path());
    fs_test::write_file(tmp / "data" / near_limit / "kept", "k");
    fs::create_directory(tmp / "data" / too_long);
    fs::create_directories(tmp / backup_name);
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "archive" : "plain");
        const fs::path target = tmp / (packed ? "archive" : backup_name);
        fs::create_directories(target);
        auto log = dorvane::testing::capture_log_in_english();
        std::expected<std::uint64_t, Error> copied;
        if (packed) {
            auto archive =
                dorvane::files::archive_file::archive_functions::ArchiveObject::new_(tmp / "data", target, "A", 1);
            ASSERT_TRUE(archive.has_value());
            copied = copy_files_to_backup(BackupType::archive(tmp / "data", std::move(*archive)),
                                          CopyParameters::new_(1, false), MaybeProgressBar::empty(), false);
        } else {
            copied = copy_files_to_backup(BackupType::copy(CopyableObject::new_(tmp / "data", target)),
                                          CopyParameters::new_(2, false), MaybeProgressBar::empty(), true);
        }
        logging::reset_for_tests();
        tolmen::reset_for_tests();
        ASSERT_TRUE(copied.has_value()) << errors::chain_text(copied.error());
        if (!packed) {
            EXPECT_EQ(fs_test::read_file(target / "base/1/1259"), "x");
            EXPECT_EQ(fs_test::read_file(target / near_limit / "kept"), "k");
            // Its directory holds what fits, and nothing of the entry too long for it.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(target / near_limit)) {
                names.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(names, std::vector<std::string>{"kept"});
            for (const char* name : {"fifo", "pg_tblspc_link", "base/1/old.conf", "loop", "through_a_file", "ring_a",
                                     "ring_b", "base/1/back"}) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target / name))) << name;
            }
        }
        const auto warned = [&](const std::string& text) {
            return std::count(log->lines.begin(), log->lines.end(), "WARN dorvane::fs_utils " + text);
        };
        const std::string data = (tmp / "data").string();
        for (const char* name : {"pg_tblspc_link", "base/1/old.conf", "through_a_file"}) {
            EXPECT_EQ(warned("The symbolic link \"" + data + "/" + name +
                             "\" leads nowhere; it is passed over and is not in the backup"),
                      1)
                << name;
        }
        for (const char* name : {"loop", "ring_a", "ring_b"}) {
            EXPECT_EQ(warned("The symbolic link \"" + data + "/" + name +
                             "\" leads into a loop of links; it is passed over and is not in the backup"),
                      1)
                << name;
        }
        EXPECT_EQ(warned("The symbolic link \"" + data + "/base/1/back\" leads back to \"" + data +
                         "\", a directory the copy is already in; it is passed over and is not in the backup"),
                  1);
        // Only the target's root is longer than the source's: the archive keeps it.
        EXPECT_EQ(warned("The path \"" + (tmp / "data" / too_long).string() +
                         "\" is longer than the system takes; it is passed over with everything below it and is "
                         "not in the backup"),
                  packed ? 0 : 1);
        EXPECT_EQ(log->lines.size(), packed ? 7U : 8U);
    }

    // A layout's link that leads nowhere fails the copy, naming it and where it leads.
    struct Case {
        const char* name;
        fs::path link;
        bool include_wal;
    };
    for (const Case& c : {Case{"a listed tablespace", "pg_tblspc/16384", false},
                          Case{"the WAL directory of a stopped cluster", "pg_wal", true}}) {
        SCOPED_TRACE(c.name);
        fs_test::TempDir dir;
        fs_test::write_file(dir / "data/base/1/1259", "x");
        fs::create_directories(dir / "data" / c.link.parent_path());
        fs::create_directory_symlink(dir / "unmounted", dir / "data" / c.link);
        auto params = CopyParameters::new_(2, c.include_wal);
        params.tablespaces = std::vector<std::string>{"16384"};
        auto english = dorvane::testing::capture_log_in_english();
        auto failed = copy_files_to_backup(BackupType::copy(CopyableObject::new_(dir / "data", dir / "backup")),
                                           params, MaybeProgressBar::empty(), true);
        ASSERT_FALSE(failed.has_value());
        const std::string chain = errors::chain_text(failed.error());
        logging::reset_for_tests();
        tolmen::reset_for_tests();
        EXPECT_NE(chain.find("The symbolic link \"" + (dir / "data" / c.link).string() + "\" leads to \"" +
                             (dir / "unmounted").string() + "\", which cannot be reached"),
                  std::string::npos)
            << chain;
    }
}

// A running server removes files while they are copied (temporary files, dropped
// relations and databases). The copy goes on without them: the WAL replayed from the
// backup's start puts things right. What is copied is whole.
TEST(CopyEngine, FilesThatVanishDuringTheCopyAreSkipped) {
    fs_test::TempDir tmp;
    const fs::path data = tmp / "data";
    const auto content = [](int db, int file) { return std::string(100 + file % 50, static_cast<char>('a' + db)); };
    constexpr int k_databases = 4;
    constexpr int k_files = 100;
    for (int db = 0; db < k_databases; ++db) {
        for (int file = 0; file < k_files; ++file) {
            fs_test::write_file(data / "base" / std::to_string(db) / std::to_string(16384 + file), content(db, file));
        }
    }
    // One worker copies the largest file first: once its copy has begun the listing is
    // over, and the small files are dropped before their turn.
    const std::string large = random_bytes(64 << 20, 9);
    fs_test::write_file(data / "base" / "0" / "1259", large);
    fs::create_directories(tmp / "backup");
    std::atomic<bool> done{false};
    std::jthread dropper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && !fs::exists(tmp / "backup" / "base" / "0" / "1259") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Every other database is dropped, and a few relations of the others.
        for (int db = 0; db < k_databases; ++db) {
            std::error_code ignored;
            if (db % 2 == 1) {
                fs::remove_all(data / "base" / std::to_string(db), ignored);
            } else {
                fs::remove(data / "base" / std::to_string(db) / std::to_string(16384 + 7), ignored);
            }
        }
    });
    auto copied = copy_files_to_backup(BackupType::copy(CopyableObject::new_(data, tmp / "backup")),
                                       CopyParameters::new_(1, false), MaybeProgressBar::empty(), true);
    done = true;
    dropper.join();
    ASSERT_TRUE(copied.has_value()) << errors::chain_text(copied.error());
    EXPECT_EQ(fs_test::read_file(tmp / "backup" / "base" / "0" / "1259"), large);
    for (int db = 0; db < k_databases; ++db) {
        for (int file = 0; file < k_files; ++file) {
            const fs::path copy = tmp / "backup" / "base" / std::to_string(db) / std::to_string(16384 + file);
            if (fs::exists(copy)) {
                EXPECT_EQ(fs_test::read_file(copy), content(db, file)) << copy;
            } else {
                EXPECT_TRUE(db % 2 == 1 || file == 7) << copy << " is missing";
            }
        }
    }
}

TEST(CopyEngine, SourceIsNeverCreated) {
    fs_test::TempDir tmp;
    fs::create_directories(tmp / "backup");
    auto missing_root = copy_files_to_backup(BackupType::copy(CopyableObject::new_(tmp / "data", tmp / "backup")),
                                             CopyParameters::new_(1, false), MaybeProgressBar::empty(), true);
    ASSERT_FALSE(missing_root.has_value());
    EXPECT_EQ(missing_root.error().kind(), ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(tmp / "data"));

    auto tree = TargetTree::open_new(tmp / "backup");
    ASSERT_TRUE(tree.has_value());
    auto missing_file = copy_file_contents(tmp / "data/base/1/1259", **tree, "base/1/1259");
    ASSERT_FALSE(missing_file.has_value());
    EXPECT_EQ(missing_file.error().code(), ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(CopyEngine, SingleFileCopyKeepsTheRelativePathAndMode) {
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "root/a/b/file", "content");
    ::chmod((tmp / "root/a/b/file").c_str(), 0640);
    auto tree = TargetTree::open_new(tmp / "target");
    ASSERT_TRUE(tree.has_value());
    auto copied = copy_file_contents(tmp / "root/a/b/file", **tree, "a/b/file");
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, 7U);
    EXPECT_EQ(fs_test::read_file(tmp / "target/a/b/file"), "content");
    EXPECT_EQ(fs::status(tmp / "target/a/b/file").permissions(), fs::perms(0640));

    // A file already at the name is refused, not replaced.
    auto again = copy_file_contents(tmp / "root/a/b/file", **tree, "a/b/file");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), EEXIST);
}

// A hashed copy goes through the worker's buffer: every length around and past the
// buffer's comes out whole, with the digest of what the copy holds.
TEST(CopyEngine, HashedCopiesHoldTheSourceAtEveryLengthAroundAPiece) {
    constexpr std::size_t piece = sys::WriteBehind::k_piece;
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"below a piece", piece - 4096},
        {"one piece", piece},
        {"a byte past a piece", piece + 1},
        {"pieces and an unaligned tail", 2 * piece + 12345},
        {"whole pieces and an aligned tail", 3 * piece + 8192},
        {"small after large", 100},
    };
    fs_test::TempDir tmp;
    unsigned seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = random_bytes(c.size, ++seed);
        const fs::path from = tmp / "from" / c.name;
        const fs::path to = tmp / c.name;
        fs_test::write_file(from, body);
        ::chmod(from.c_str(), 0640);
        auto copied = copy_file_hashed(from, to);
        ASSERT_TRUE(copied.has_value()) << copied.error().text();
        EXPECT_EQ(copied->bytes, c.size);
        EXPECT_EQ(copied->digest, XXH64(body.data(), body.size(), 0));
        EXPECT_TRUE(fs_test::read_file(to) == body);
        EXPECT_EQ(fs::status(to).permissions(), fs::perms(0640));
    }
}

// Threads of the process now.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A backup with many workers, many of them copying a large file at the same time: the
// process keeps to the workers and a few threads besides, whatever the number of
// files, and every copy holds its source.
TEST(CopyEngine, ManyWorkersStartNoThreadsOfTheirOwn) {
    constexpr std::size_t workers = 64;
    constexpr std::size_t files = 24;
    fs_test::TempDir tmp;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < files; ++i) {
        bodies.push_back(random_bytes(sys::WriteBehind::k_piece + 4096 * i + 1, static_cast<unsigned>(100 + i)));
        fs_test::write_file(tmp / "data/base/1" / std::to_string(16384 + i), bodies.back());
    }
    fs::create_directories(tmp / "backup");
    const std::size_t before = thread_count();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::jthread watcher([&] {
        while (!done.load()) {
            most.store(std::max(most.load(), thread_count()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    WrittenFiles written;
    auto copied = copy_files_to_backup(BackupType::copy(CopyableObject::new_(tmp / "data", tmp / "backup")),
                                       CopyParameters::new_(workers, false), MaybeProgressBar::empty(), true, nullptr,
                                       &written);
    done.store(true);
    watcher.join();
    ASSERT_TRUE(copied.has_value()) << errors::chain_text(copied.error());
    for (std::size_t i = 0; i < files; ++i) {
        const std::string relative = "base/1/" + std::to_string(16384 + i);
        EXPECT_TRUE(fs_test::read_file(tmp / "backup" / relative) == bodies[i]) << relative;
        EXPECT_EQ(written.digest(relative), XXH64(bodies[i].data(), bodies[i].size(), 0)) << relative;
    }
    // The workers, the watcher and at most the write-behind pool's threads.
    EXPECT_LE(most.load(), before + workers + 1 + sys::WritePool::k_writers);
}

}  // namespace
