/*
 * Feeds server warning texts to ServerPageNotices and checks what comes out on two sides, the log
 * lines and the failure count in the shared PageReport. Logging is redirected first, so that the
 * lines written while notices are taken can be searched afterwards. The report is then finished,
 * which yields the same total.
 */
#include "remote/replication_stream/server_page_notices.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "support/log_capture.hpp"

namespace {

using dorvane::fs_utils::PageReport;
using dorvane::remote::replication_stream::ServerPageNotices;

// The server's warnings, as PostgreSQL 15 words them, read into the program's report:
// each page named as a direct backup names it, a tablespace's file below "pg_tblspc",
// the counts taken from the server's totals.
TEST(ServerPageNotices, ReadsTheServersWarningsIntoTheReport) {
    const auto log = dorvane::testing::capture_log_in_english();
    auto report = std::make_shared<PageReport>();
    ServerPageNotices notices(report);
    // Registered before the warning that names this directory, so that "/srv/ts0/" can be turned
    // into "pg_tblspc/16390/" in the log.
    notices.tablespace(16390, "/srv/ts0");
    EXPECT_TRUE(notices.take("checksum verification failed in file \"./base/5/16384\", block 0: calculated 5DB8 "
                             "but expected 1234"));
    EXPECT_TRUE(notices.take("checksum verification failed in file \"/srv/ts0/PG_15_202209061/5/16391\", block 3: "
                             "calculated A but expected B"));
    EXPECT_TRUE(notices.take("further checksum verification failures in file \"./base/5/16384\" will not be reported"));
    EXPECT_TRUE(notices.take("file \"./base/5/16384\" has a total of 7 checksum verification failures"));
    // The count follows this total of 8, which is 7 failures in 16384 and 1 in 16391; the two
    // block warnings alone would give 2.
    EXPECT_TRUE(notices.take("8 total checksum verification failures"));
    // Texts that are no page notice, or whose block is not a number, are refused and leave the
    // count at 8.
    EXPECT_FALSE(notices.take("skipping special file \"./extra.conf\""));
    EXPECT_FALSE(notices.take("checksum verification failed in file \"./base/5/1\", block x"));
    EXPECT_EQ(report->count(), 8u);
    const auto has = [&](const std::string& text) {
        return std::any_of(log->lines.begin(), log->lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Checksum verification failed in file \"base/5/16384\", block 0: calculated 5DB8 but the page "
                    "holds 1234"));
    EXPECT_TRUE(has("Checksum verification failed in file \"pg_tblspc/16390/PG_15_202209061/5/16391\", block 3: "
                    "calculated A but the page holds B"));
    EXPECT_EQ(report->finish(), 8u);
    EXPECT_TRUE(has("File \"base/5/16384\" has 7 pages that failed checksum verification"));
    logging::reset_for_tests();
}

}  // namespace
