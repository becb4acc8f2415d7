/*
 * Runs the walk helpers with actions that can fail, inside pools of one and four workers and also
 * without an explicit pool. An action gets an item and returns success or an error string, and the
 * first error becomes the result of the whole walk. Some actions start another walk, so an outer
 * action waits for an inner walk while holding a worker. Actions may run at the same time, so the
 * state they share is atomic or guarded by a mutex, and it is read after the walk has returned.
 */
#include "fs_utils/walks.hpp"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fs_utils/pool.hpp"
#include "fs_utils/tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::fs_utils::Links;
using dorvane::fs_utils::run_in_pool;
using dorvane::walk::Item;
using dorvane::walk::Mode;

using Result = std::expected<void, std::string>;

// Runs `f` and fails the test (ending the process) when it does not return in time:
// a deadlocked walk must not hang the suite.
template <class F>
void within_a_minute(F f) {
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "walk did not finish: deadlock";
        // Returning is not enough: the destructor of a future from std::async waits for its task,
        // so a stuck walk would block here. _Exit also skips destructors, so temporary files stay
        // behind.
        std::_Exit(1);
    }
    // Passes on an exception thrown by `f`, which would otherwise be lost.
    done.get();
}

class WalksTest : public ::testing::Test {
protected:
    fs_test::TempDir tmp;
};

TEST_F(WalksTest, FirstErrorStopsTheWalkAndIsReturned) {
    // Spreads 400 files over 20 directories, d0 to d19, so a parallel walk has many branches still
    // open when the error comes.
    for (int i = 0; i < 400; ++i) {
        fs_test::write_file(tmp / fmt::format("d{}", i % 20) / std::to_string(i), "x");
    }
    for (Mode mode : {Mode::Sequential, Mode::Parallel}) {
        std::atomic<int> handled{0};
        auto result = run_in_pool(4, [&] {
            return dorvane::fs_utils::try_parallel_walk_with(tmp.path(), Links::NotFollowed, mode,
                                                             [&](const Item& item) -> Result {
                                                                 // fetch_add returns the value before the addition,
                                                                 // so the third call is the one that fails.
                                                                 if (handled.fetch_add(1) == 2) {
                                                                     return std::unexpected(item->path.string());
                                                                 }
                                                                 // Slows the other workers, so that the stop can
                                                                 // reach them before they get through the tree.
                                                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                                                 return {};
                                                             });
        });
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(tmp.path().string()));
        if (mode == Mode::Sequential) {
            // One action at a time: two succeed, the third fails and no fourth starts.
            EXPECT_EQ(handled.load(), 3);
        } else {
            // Actions already running may still finish, so the exact count varies. The bound only
            // has to be far below the 400 files.
            EXPECT_LT(handled.load(), 50);
        }
    }
}

TEST_F(WalksTest, NestedParallelWalksFinishWithOneWorkerOrMany) {
    for (int d = 0; d < 6; ++d) {
        for (int f = 0; f < 30; ++f) {
            // Six outer directories with 30 files each make 180; f % 3 puts ten files in each
            // inner directory.
            fs_test::write_file(tmp / ("outer" + std::to_string(d)) / ("inner" + std::to_string(f % 3)) /
                                    std::to_string(f),
                                "x");
        }
    }
    // One worker is the hard case: the outer action occupies it, so the inner walk has to make
    // progress on that same thread.
    for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(workers);
        within_a_minute([&] {
            std::atomic<int> files{0};
            auto result = run_in_pool(workers, [&] {
                // Outer walk over the top directories, each running a parallel walk of its own.
                dorvane::walk::Walker top(tmp.path(), dorvane::walk::Options{.min_depth = 1, .max_depth = 1});
                return dorvane::walk::for_each(
                    top,
                    [&](const Item& outer) -> Result {
                        // The action must run inside the pool given above; elsewhere the worker
                        // count could differ and the test would prove nothing about nesting.
                        EXPECT_EQ(dorvane::walk::current_workers(), static_cast<int>(workers));
                        return dorvane::fs_utils::try_parallel_walk_with(
                            outer->path, Links::NotFollowed, Mode::Parallel, [&](const Item& inner) -> Result {
                                // Directories are passed to the action as well, so only files are
                                // counted.
                                if (inner->is_file()) files.fetch_add(1);
                                return {};
                            });
                    },
                    Mode::Parallel);
            });
            EXPECT_TRUE(result.has_value());
            EXPECT_EQ(files.load(), 180);
        });
    }
}

// A data directory with two tablespace links; the outer walk lists pg_tblspc, and each
// of its actions walks its tablespace's database directories, as tablespace discovery does.
TEST_F(WalksTest, TablespaceWalksNestWithOneWorkerOrMany) {
    const fs::path data = tmp / "base/data";  // a "base" above the data directory changes nothing
    fs::create_directories(data / "pg_tblspc");
    // The names "16390.1" and "notanumber" are there to show that the walk hands over directories
    // whatever they are called; telling database ids apart is left to the caller.
    for (auto [oid, dbs] : std::map<std::string, std::vector<std::string>>{
             {"16384", {"1", "5", "16390.1", "notanumber"}}, {"16385", {"7"}}}) {
        for (const auto& db : dbs) fs::create_directories(tmp / ("ts" + oid) / "PG_15_202209061" / db);
        fs::create_directory_symlink(tmp / ("ts" + oid), data / "pg_tblspc" / oid);
    }
    for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(workers);
        within_a_minute([&] {
            // Inner walks of both tablespaces can insert at once, and found[oid] may add a key to
            // the shared map, so lookup and insert happen under one lock.
            std::mutex m;
            std::map<std::string, std::set<std::string>> found;
            auto result = run_in_pool(workers, [&] {
                return dorvane::fs_utils::try_parallel_walk_in_tablespaces_dir_with(data, [&](const Item& link) -> Result {
                    if (!link) return std::unexpected(link.error().text());
                    // The outer walk reports the link itself and does not go through it.
                    EXPECT_TRUE(link->is_symlink());
                    const std::string oid = link->path.filename().string();
                    // The inner walk is given the data directory and the number from the link's
                    // name, so "16384" leads it back through pg_tblspc/16384.
                    return dorvane::fs_utils::try_parallel_walk_in_tablespace_with(
                        data, static_cast<std::uint32_t>(std::stoul(oid)), [&](const Item& db) -> Result {
                            if (!db) return std::unexpected(db.error().text());
                            // Counted from the tablespace location: the PG_15_202209061 directory
                            // is at depth 1 and the database directories at 2.
                            EXPECT_EQ(db->depth, 2U);
                            std::lock_guard lock(m);
                            found[oid].insert(db->path.filename().string());
                            return {};
                        });
                });
            });
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(found, (std::map<std::string, std::set<std::string>>{
                                 {"16384", {"1", "5", "16390.1", "notanumber"}}, {"16385", {"7"}}}));
        });
    }
}

TEST_F(WalksTest, TablespaceWalkReportsMissingTablespaceDirWithoutCreatingIt) {
    fs::create_directories(tmp / "data");
    auto result = dorvane::fs_utils::try_parallel_walk_in_tablespaces_dir_with(
        tmp / "data", [&](const Item& item) -> Result {
            // A missing directory reaches the action as an error item, and the walk fails because
            // the action returns an error for it.
            if (!item) return std::unexpected(item.error().path().string());
            return {};
        });
    ASSERT_FALSE(result.has_value());
    // The error names pg_tblspc itself, not the data directory above it.
    EXPECT_EQ(result.error(), (tmp / "data/pg_tblspc").string());
    EXPECT_FALSE(fs::exists(tmp / "data/pg_tblspc"));

    // A link to a missing tablespace location is a listing error of the inner walk.
    fs::create_directories(tmp / "data/pg_tblspc");
    // The link exists but its target does not, so this differs from the case above, where
    // pg_tblspc was missing.
    fs::create_directory_symlink(tmp / "gone", tmp / "data/pg_tblspc/16384");
    auto inner = dorvane::fs_utils::try_parallel_walk_in_tablespace_with(tmp / "data", 16384, [](const Item& item) -> Result {
        if (!item) return std::unexpected("listing error");
        return {};
    });
    EXPECT_FALSE(inner.has_value());
}

TEST_F(WalksTest, TablesWalkSelectsOnlyRelationTreesBelowTheBackup) {
    // The backup lies below directories named "base" and "global": only names below it count.
    const fs::path backup = tmp / "base/global/backup";
    // Expected are global, base and the version directory directly below the backup. The same
    // version name under pg_tblspc/16384 must not match, as it lies deeper, and pg_wal, pg_xact
    // and backup_label are left out.
    for (const char* file : {"global/1262", "base/1/1259", "PG_14_202107181/5/16400", "pg_wal/000000010000000000000001",
                             "pg_tblspc/16384/PG_14_202107181/5/1", "pg_xact/0000", "backup_label"}) {
        fs_test::write_file(backup / file, "x");
    }
    for (Mode mode : {Mode::Sequential, Mode::Parallel}) {
        std::mutex m;
        // A multiset keeps duplicates, so an entry handed over twice would fail the comparison.
        std::multiset<std::string> seen;
        auto result = dorvane::fs_utils::try_parallel_walk_in_tables_with(backup, mode, [&](const Item& item) -> Result {
            if (!item) return std::unexpected(item.error().text());
            std::lock_guard lock(m);
            seen.insert(item->path.lexically_relative(backup).string());
            return {};
        });
        ASSERT_TRUE(result.has_value());
        // The selected directories are reported along with their contents, but the backup
        // directory itself is not.
        EXPECT_EQ(seen, (std::multiset<std::string>{"global", "global/1262", "base", "base/1", "base/1/1259",
                                                    "PG_14_202107181", "PG_14_202107181/5",
                                                    "PG_14_202107181/5/16400"}));
    }
}

}  // namespace
