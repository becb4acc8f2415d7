// The WAL files a direct backup of a standby takes from the standby's "pg_wal".
#include <gtest/gtest.h>

#include "locale.hpp"
#include "subcommands/backup/standby_wal.hpp"

namespace {

using dorvane::subcommands::backup::ErrorKind;
using dorvane::subcommands::backup::standby_wal::needed_files;
using nxdx::pure::wal::WalSegSize;

// Positions in the tests are multiples of this size, so 3 * k_segment is the first byte of the
// segment whose name ends in 3. That holds only while it equals the WalSegSize::default_() handed
// to needed_files().
constexpr std::uint64_t k_segment = 16 * 1024 * 1024;

TEST(StandbyWal, TheSegmentsFromStartToStopOfAnyTimelineAndTheHistories) {
    // Segment 3 exists on both timelines. The ".partial" file, the "archive_status" entry and the
    // ".backup" file are decoys that no row expects, although two of them begin with the name of a
    // segment in range.
    const std::vector<std::string> names{
        "000000010000000000000002", "000000010000000000000003", "000000020000000000000003",
        "000000020000000000000004", "000000020000000000000005", "00000002.history",
        "000000010000000000000003.partial", "archive_status", "000000020000000000000003.00000028.backup",
    };
    struct Case {
        const char* what;
        std::uint64_t start;
        std::uint64_t stop;
        // Compared in order: the history file first, then the segments by name, which puts
        // timeline 1 before timeline 2.
        std::vector<std::string> expected;
    };
    // In the first row the start lies in segment 3 and the stop in segment 4, so 2 and 5 stay out
    // and 3 is taken from both timelines. The history file is wanted even when start and stop
    // share one segment.
    const std::vector<Case> cases{
        {"across a timeline switch", 3 * k_segment + 0x28, 4 * k_segment + 0x100,
         {"00000002.history", "000000010000000000000003", "000000020000000000000003", "000000020000000000000004"}},
        // A stop at a segment's first byte needs nothing of that segment.
        {"stop at a segment boundary", 2 * k_segment + 0x28, 4 * k_segment,
         {"00000002.history", "000000010000000000000002", "000000010000000000000003", "000000020000000000000003"}},
        {"start and stop in one segment", 5 * k_segment + 0x28, 5 * k_segment + 0x28,
         {"00000002.history", "000000020000000000000005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto files = needed_files(names, "/standby/pg_wal", c.start, c.stop, 2, WalSegSize::default_());
        ASSERT_TRUE(files.has_value()) << files.error().text();
        EXPECT_EQ(*files, c.expected);
    }
}

TEST(StandbyWal, ASegmentRecycledAwayIsNamedWithWhatToDo) {
    // The last check searches the message text, so the messages have to be set up before the error
    // is rendered.
    ASSERT_TRUE(dorvane::locale::setup_tolmen().has_value());
    // The start falls in segment 2 and the stop in segment 4, both present; only 3, between them,
    // is gone. Checking just the two ends would therefore not notice the gap.
    const std::vector<std::string> names{"000000010000000000000002", "000000010000000000000004"};
    const auto files =
        needed_files(names, "/standby/pg_wal", 2 * k_segment + 0x28, 4 * k_segment + 0x100, 1, WalSegSize::default_());
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().kind(), ErrorKind::StandbyWalMissing);
    EXPECT_EQ(files.error().arg("segment"), "000000010000000000000003");
    EXPECT_EQ(files.error().arg("first"), "000000010000000000000002");
    EXPECT_EQ(files.error().arg("last"), "000000010000000000000004");
    EXPECT_NE(files.error().text().find("archive_mode = always"), std::string::npos) << files.error().text();
}

}  // namespace
