/*
 * Pins down the directory checksum of a backup: its value for known trees, what it depends on, and
 * which entries or errors make it fail. Most tests build a tree in a temporary directory and hash
 * it, several of them through run_in_pool with different worker counts, because neither the sum
 * nor the entry named in an error may depend on scheduling. The last test leaves trees aside and
 * drives the low-level read through a pipe while signals interrupt it.
 */
#include "subcommands/validate/checksum_utils.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fs_utils/pool.hpp"
#include "fs_utils/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::fs_utils::run_in_pool;
using dorvane::progressbar::MaybeProgressBar;
namespace cu = dorvane::subcommands::validate::checksum_utils;

// A failed run is recorded as a test failure and gives 0, so the calling test goes on to its other
// comparisons.
std::uint64_t checksum_with(std::size_t workers, const fs::path& dir) {
    auto result = run_in_pool(workers, [&] { return cu::dir_checksum(dir, MaybeProgressBar::empty()); });
    EXPECT_TRUE(result.has_value()) << errors::chain_text(result.error());
    return result.value_or(0);
}

TEST(BackupChecksum, KnownValuesWithOneAndManyWorkers) {
    fs_test::TempDir tmp;
    fs::create_directories(tmp / "empty");
    fs_test::write_file(tmp / "abc/file", "abc");
    for (std::size_t workers : {std::size_t{1}, std::size_t{8}}) {
        // Each sum is checked twice, once in decimal and once in hexadecimal; the two literals are
        // the same number.
        EXPECT_EQ(checksum_with(workers, tmp / "empty"), 10409512625188310609ULL);
        EXPECT_EQ(checksum_with(workers, tmp / "empty"), 0x90760494A54B0E51ULL);
        EXPECT_EQ(checksum_with(workers, tmp / "abc"), 16850648020526017870ULL);
        EXPECT_EQ(checksum_with(workers, tmp / "abc"), 0xE9D987189A97AD4EULL);
    }
    const auto none = dorvane::progressbar::MaybeProgressBar::empty();
    EXPECT_EQ(cu::backup_checksum(tmp / "abc", none, std::nullopt, "ID").value(), 16850648020526017870ULL);
    // With a bar, a phase of its own counts the bytes read.
    const auto bar = dorvane::progressbar::MaybeProgressBar::default_();
    EXPECT_EQ(cu::backup_checksum(tmp / "abc", bar, 3, "ID").value(), 16850648020526017870ULL);
    // The bar ends at 3, the length of "abc".
    EXPECT_EQ(bar.position(), 3u);
}

TEST(BackupChecksum, DependsOnContentsAndEntryCountOnly) {
    fs_test::TempDir tmp;
    const fs::path dir = tmp / "backup";
    // The fixed seed gives the same sizes and bytes on every run, so a failure can be repeated.
    std::mt19937 gen(42);
    for (int i = 0; i < 300; ++i) {
        std::string content(static_cast<std::size_t>(gen() % 20000), '\0');
        for (char& c : content) c = static_cast<char>(gen());
        fs_test::write_file(dir / fmt::format("d{}", i % 7) / std::to_string(i), content);
    }
    // The sum from a single worker is the reference for the runs with 3, 8 and 4 workers.
    const std::uint64_t base = checksum_with(1, dir);
    EXPECT_EQ(checksum_with(3, dir), base);
    EXPECT_EQ(checksum_with(8, dir), base);

    // Changes a path but neither contents nor the number of entries: d0 keeps its other files and
    // d1 already exists. The sum must therefore stay the same.
    fs::rename(dir / "d0/0", dir / "d1/moved");
    EXPECT_EQ(checksum_with(4, dir), base);

    fs::create_directories(dir / "new_empty");
    // The new directory adds no bytes, so the difference can come only from the entry count.
    const std::uint64_t with_dir = checksum_with(4, dir);
    EXPECT_NE(with_dir, base);
}

// Nothing in a backup directory is followed: a link anywhere (a tablespace's place in
// "pg_tblspc" included), a FIFO, a directory where a relation file belongs, and the
// directory itself being a link, fail the checksum naming the entry, with one worker
// and many.
TEST(BackupChecksum, LinksAndSpecialFilesAreRefused) {
    fs_test::TempDir tmp;
    const fs::path outside = tmp / "outside";
    fs_test::write_file(outside / "pg_control", "live");
    struct Case {
        const char* name;
        // Runs on a finished backup tree, swaps in or adds the offending entry, and returns the
        // path that the error must carry.
        std::function<fs::path(const fs::path&)> plant;  // returns the entry to be named
    };
    // The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
    // failing it.
    const Case cases[] = {
        {"link for global", [&](const fs::path& b) { fs::remove_all(b / "global"); fs::create_directory_symlink(outside, b / "global"); return b / "global"; }},
        {"link for a relation file", [&](const fs::path& b) { fs::remove(b / "base/1/1259"); fs::create_symlink(outside / "pg_control", b / "base/1/1259"); return b / "base/1/1259"; }},
        {"link for a tablespace", [&](const fs::path& b) { fs::create_directories(b / "pg_tblspc"); fs::create_directory_symlink(outside, b / "pg_tblspc/16384"); return b / "pg_tblspc/16384"; }},
        {"link below a tablespace", [&](const fs::path& b) { fs::create_directories(b / "pg_tblspc/16384/PG_15_1"); fs::create_symlink(outside, b / "pg_tblspc/16384/PG_15_1/1"); return b / "pg_tblspc/16384/PG_15_1/1"; }},
        {"fifo for a relation file", [&](const fs::path& b) { fs::remove(b / "base/1/1259"); EXPECT_EQ(::mkfifo((b / "base/1/1259").c_str(), 0600), 0); return b / "base/1/1259"; }},
        {"directory for a relation file", [&](const fs::path& b) { fs::remove(b / "base/1/1259"); fs::create_directories(b / "base/1/1259"); return b / "base/1/1259"; }},
        // Both are refused; the first in walk order is named, whichever worker runs first.
        {"directory for a relation file, holding another", [&](const fs::path& b) { fs::remove(b / "base/1/1259"); fs::create_directories(b / "base/1/1259/1"); return b / "base/1/1259"; }},
        {"backup directory is a link", [&](const fs::path& b) { const fs::path real = b.string() + ".real"; fs::rename(b, real); fs::create_directory_symlink(real, b); return b; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the directory name, which gives each case a tree of its own.
        const fs::path backup = tmp / c.name;
        fs_test::write_file(backup / "global/pg_control", "control");
        fs_test::write_file(backup / "base/1/1259", "pages");
        const fs::path named = c.plant(backup);
        // Several rounds with several workers, so that a race between them has chances to show.
        for (int round = 0; round < 20; ++round) {
            // Twenty rounds with three worker counts make 60 runs per case, and each must name the
            // same path.
            for (std::size_t workers : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
                auto result = run_in_pool(workers, [&] { return cu::dir_checksum(backup, MaybeProgressBar::empty()); });
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().kind(), dorvane::common_errors::Kind::BackupEntryRefused);
                ASSERT_EQ(result.error().arg("path"), named.string()) << workers << " workers, round " << round;
            }
        }
    }
}

TEST(BackupChecksum, ListingErrorFailsTheWhole) {
    fs_test::TempDir tmp;
    // Called directly, without run_in_pool, so the listing error is also seen outside a pool of
    // the test's own.
    auto missing = cu::dir_checksum(tmp / "missing", MaybeProgressBar::empty());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), dorvane::common_errors::Kind::WdError);
}

TEST(BackupChecksum, UnreadableFileIsOpenFileError) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    fs_test::TempDir tmp;
    fs_test::write_file(tmp / "b/secret", "x");
    // Only the file loses its permissions. Its directory can still be listed, so the failure comes
    // from opening the file and not from the listing.
    fs::permissions(tmp / "b/secret", fs::perms::none);
    auto result = cu::dir_checksum(tmp / "b", MaybeProgressBar::empty());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), dorvane::common_errors::Kind::OpenFileError);
    EXPECT_EQ(result.error().arg("path"), (tmp / "b/secret").string());
}

// Does nothing, but has to be installed: an ignored signal would not interrupt the read, and the
// default action of SIGUSR1 would end the process.
void on_signal(int) {}

TEST(BackupChecksum, ReadIsRetriedWhenInterrupted) {
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: the blocked read fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Taken here because pthread_self inside the lambda would name the writer thread, and the
    // signals would miss the blocked read.
    const pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        // Five signals, 20 ms apart, arrive while the pipe is empty. The data is written only
        // after the last one, so a read that gives up on EINTR returns an error instead of 3
        // bytes.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(reader, SIGUSR1);
        }
        ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    });
    std::byte buffer[4096];
    // The write end stays open until after this call, so the short read of 3 bytes must be
    // returned as it is; waiting to fill all 4096 would block forever.
    auto n = cu::read_with_retry(fds[0], buffer);
    // Joined before the old handler is put back, so that no late SIGUSR1 meets the default action,
    // and before the descriptors used by the thread are closed.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 3U);
}

}  // namespace
