/*
 * Feeds a small relation file with known damage through a checker from PageChecks::open and
 * compares the number of bad pages in the PageReport. The fixture keeps the file on disk and the
 * bytes the copy read apart, so that a page can be torn in the bytes alone. The start position
 * given to PageChecks decides which pages are judged. The tests that read the log capture it
 * before a checker runs and reset logging at their end.
 */
#include "fs_utils/page_verifier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "incremental/pages.hpp"
#include "logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::fs_utils::FilePages;
using dorvane::fs_utils::PageChecks;
using dorvane::fs_utils::PageReport;
using dorvane::testing::pages::Lsn;
using dorvane::testing::pages::Page;
using dorvane::testing::pages::PAGE_SIZE;
using dorvane::testing::pages::make_page;

TEST(PageChecks, CoversTheFilesTheServerKeepsPagesIn) {
    // Place counts as well as name: base/5/notes/16384 ends in a good file name but lies one
    // directory too deep.
    const std::vector<std::pair<const char*, bool>> cases{
        {"base/5/16384", true},
        {"base/5/16384.1", true},
        {"base/5/16384_fsm", true},
        {"global/1262", true},
        {"pg_tblspc/16390/PG_15_202209061/5/16391", true},
        {"base/5/PG_VERSION", false},
        {"base/5/pg_filenode.map", false},
        {"global/pg_control", false},
        {"base/5/notes/16384", false},
        {"base/lost_found/16384", false},
        {"base/pgsql_tmp/pgsql_tmp1.0", false},
        {"base/5/16384.conf", false},
        {"pg_xact/0000", false},
        {"postgresql.conf", false},
    };
    for (auto [relative, covered] : cases) {
        EXPECT_EQ(PageChecks::covers(relative), covered) << relative;
    }
}

// Pages of a file of segment 1 (blocks from 131072): whole, damaged, never written,
// written since the start, and damaged where a later read finds it whole.
struct Fixture {
    dorvane::testing::TempDir dir;
    std::vector<Page> pages;
    std::vector<std::byte> as_read;  // what the copy read: page 4 torn
    int fd = -1;

    Fixture() {
        // PostgreSQL mixes the block number into a page's checksum, so the pages are numbered as
        // in segment 1. Numbered from 0, even the whole ones would fail under the name 16384.1.
        const std::uint32_t first = 131072;
        pages.push_back(make_page(Lsn{0, 0x100}, 1, first));
        Page damaged = make_page(Lsn{0, 0x100}, 2, first + 1);
        damaged[100] = std::byte{0x7f};
        pages.push_back(damaged);
        pages.push_back(Page{});
        // The LSN is exactly the start position {1, 0} used below, the boundary case: such a page
        // counts as written since the start, and its damage is not reported.
        Page late = make_page(Lsn{1, 0}, 3, first + 3);
        late[200] = std::byte{0x7f};
        pages.push_back(late);
        pages.push_back(make_page(Lsn{0, 0x100}, 4, first + 4));
        const auto file = dir.path() / "16384.1";
        dorvane::testing::pages::write_file(file, dorvane::testing::pages::concat(pages));
        as_read = dorvane::testing::pages::concat(pages);
        as_read[4 * PAGE_SIZE + 300] = std::byte{0x55};
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Fixture() { ::close(fd); }

    // Hands the bytes read to `pages` in pieces of `piece` bytes, last piece first.
    void read_into(FilePages& checker, std::size_t piece) const {
        std::vector<std::size_t> offsets;
        for (std::size_t at = 0; at < as_read.size(); at += piece) {
            offsets.push_back(at);
        }
        // Reversed, the tail of a page can arrive before its head. With 8 KiB pages and pieces of
        // 5000 bytes, page 0 ends in the piece at 5000, which is handed over before the piece at
        // 0.
        std::reverse(offsets.begin(), offsets.end());
        for (const std::size_t at : offsets) {
            const std::size_t n = std::min(piece, as_read.size() - at);
            checker.read(fd, at, std::span(as_read).subspan(at, n));
        }
    }
};

TEST(FilePages, ReportsDamagedPagesWrittenBeforeTheStartInAnyPieces) {
    const auto log = dorvane::testing::capture_log_in_english();
    for (const std::size_t piece : {PAGE_SIZE * 64, std::size_t{5000}, std::size_t{8191}}) {
        Fixture f;
        PageReport report;
        const PageChecks checks(Lsn{1, 0}, report);
        const auto checker = checks.open("base/5/16384.1");
        ASSERT_NE(checker, nullptr);
        f.read_into(*checker, piece);
        EXPECT_EQ(report.count(), 1u) << piece;
    }
    const auto named = std::count_if(log->lines.begin(), log->lines.end(), [](const std::string& line) {
        // The block named is the page's index within this file, 1, not its number in the relation,
        // 131073.
        return line.find("Checksum verification failed in file \"base/5/16384.1\", block 1: calculated") !=
               std::string::npos;
    });
    EXPECT_EQ(named, 3);
    logging::reset_for_tests();
}

TEST(FilePages, AStoppedClusterHasEveryWrittenPageChecked) {
    const auto log = dorvane::testing::capture_log_in_english();
    Fixture f;
    PageReport report;
    const PageChecks checks(std::nullopt, report);
    f.read_into(*checks.open("base/5/16384.1"), 3 * PAGE_SIZE);
    // Without a start position page 3 is judged too, so pages 1 and 3 count. Page 4 is torn only
    // in the bytes handed over and whole in the file behind the descriptor, and page 2 was never
    // written.
    EXPECT_EQ(report.count(), 2u);
    EXPECT_EQ(report.finish(), 2u);
    EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& line) {
        return line.find("File \"base/5/16384.1\" has 2 pages that failed checksum verification") != std::string::npos;
    }));
    logging::reset_for_tests();
}

TEST(PageReport, CountsWhatOthersCountedToo) {
    const auto log = dorvane::testing::capture_log_in_english();
    PageReport report;
    report.page("base/5/1", 0, 0x1234, 0x4321);
    // A file's total includes the pages already reported one by one: the result is 7, not 8. The
    // later at_least(9) raises the count to 9 and does not add to it.
    report.file_total("base/5/1", 7);
    EXPECT_EQ(report.count(), 7u);
    report.at_least(9);
    EXPECT_EQ(report.finish(), 9u);
    logging::reset_for_tests();
}

}  // namespace
