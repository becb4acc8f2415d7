// The timeline a restored copy recovers on: the `--timeline` texts the server reads,
// history files, and whether a timeline holds a backup.
#include "subcommands/restore/restore_timeline.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/backup.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace restore = dorvane::subcommands::restore;
namespace restore_timeline = dorvane::subcommands::restore::restore_timeline;
using nxdx::pure::page::Lsn;
using restore_timeline::TimelineChoice;

// Dereferences the parse result without testing it, so a text passed here must be a well-formed
// log position such as 0/3000000.
Lsn lsn(const char* text) { return *Lsn::parse(text); }

TEST(RestoreTimelineTest, TimelineTexts) {
    struct Case {
        const char* text;
        bool read;
        // Compared only when `read` is true; a refused row leaves the kind and the number as
        // fillers.
        TimelineChoice::Kind kind;
        std::uint64_t number;
    };
    // The numbered rows reach the top of 32 bits: 4294967295 is 2^32 - 1 and is read, while
    // 4294967296 must be refused and not wrap to 0.
    const Case cases[] = {
        {"current", true, TimelineChoice::Kind::Current, 0},
        {"latest", true, TimelineChoice::Kind::Latest, 0},
        {"2", true, TimelineChoice::Kind::Numbered, 2},
        {"4294967295", true, TimelineChoice::Kind::Numbered, 4294967295},
        // The server reads only these words, in lower case, and a leading zero as octal.
        {"LATEST", false, {}, 0},
        {"Current", false, {}, 0},
        {"0", false, {}, 0},
        {"02", false, {}, 0},
        {"0x2", false, {}, 0},
        {"-1", false, {}, 0},
        {"4294967296", false, {}, 0},
        {"", false, {}, 0},
        {"2 ", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = restore_timeline::read_timeline(c.text);
        ASSERT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(read->kind, c.kind);
            EXPECT_EQ(read->number, c.number);
        }
        // The text check has to agree with the reader on every row, or a text could pass the one
        // and fail in the other.
        EXPECT_EQ(restore_timeline::check_timeline_text(std::string(c.text)).has_value(), c.read);
    }
}

TEST(RestoreTimelineTest, HistoryFiles) {
    // Fields are separated by tabs. The blank line and the comment line give no entries, so four
    // lines of text become two entries, in file order.
    const auto history = restore_timeline::parse_history(
        "1\t0/3000000\tno recovery target specified\n\n# comment\n2\t0/5000158\tat restore point \"x\"\n");
    ASSERT_TRUE(history.has_value());
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0].timeline, 1u);
    EXPECT_EQ((*history)[0].switchpoint, lsn("0/3000000"));
    EXPECT_EQ((*history)[1].timeline, 2u);
    EXPECT_EQ((*history)[1].switchpoint, lsn("0/5000158"));
    // One bad line fails the whole parse: here the switchpoint is missing, and below the timeline
    // is not a number.
    EXPECT_FALSE(restore_timeline::parse_history("1\n").has_value());
    EXPECT_FALSE(restore_timeline::parse_history("x\t0/3000000\n").has_value());
    // The name holds the timeline as eight upper-case hexadecimal digits: 26 is 0x1A, padded to
    // 0000001A.
    EXPECT_EQ(restore_timeline::history_file_name(26), "0000001A.history");
}

// Timeline 3 came from 2 at 0/5000000, which came from 1 at 0/3000000.
TEST(RestoreTimelineTest, WhetherATimelineHoldsTheBackup) {
    // Each entry gives a timeline that was passed through and the position where it was left. An
    // empty result from forks_off means the backup's end lies on the path.
    const std::vector<restore_timeline::HistoryEntry> history{{1, lsn("0/3000000")}, {2, lsn("0/5000000")}};
    EXPECT_FALSE(restore_timeline::forks_off(history, 1, lsn("0/2000100")));
    // An end exactly at the switchpoint still counts as held, so the comparison must let equality
    // pass.
    EXPECT_FALSE(restore_timeline::forks_off(history, 1, lsn("0/3000000")));
    EXPECT_FALSE(restore_timeline::forks_off(history, 2, lsn("0/4000000")));
    // Left before the backup ended: its end is not on this timeline's way.
    const auto early = restore_timeline::forks_off(history, 1, lsn("0/3000028"));
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->switchpoint, lsn("0/3000000"));
    // A sibling branch never passes through timeline 4.
    const auto never = restore_timeline::forks_off(history, 4, lsn("0/3000000"));
    // Two levels of optional: the outer one says that the backup is not held, and the empty inner
    // one that there is no switchpoint to report, since timeline 4 is not in the history.
    ASSERT_TRUE(never.has_value());
    EXPECT_FALSE(never->switchpoint.has_value());
}

// A backup on timeline 2 ended at 0/4000000, with an archive holding timelines 2 and 3.
class RecoveryTimelineTest : public ::testing::Test {
protected:
    // The backup runs from 0/3800028 to 0/4000000 on timeline 2. Timeline 3 leaves 2 at 0/6000000,
    // past that end, so it holds the backup.
    void SetUp() override {
        backup.set_start_lsn_value(lsn("0/3800028"));
        backup.set_start_lsn_timeline(2);
        backup.set_stop_lsn_value(lsn("0/4000000"));
        backup.set_stop_lsn_timeline(2);
        fs::create_directories(wal);
        dorvane::testing::write_file(wal / "00000002.history", "1\t0/3000000\tno recovery target specified\n");
        // Timeline 3 compressed, as `backup-wal -c` stores it.
        dorvane::testing::write_file(staging / "00000003.history",
                                     "1\t0/3000000\tno recovery target specified\n2\t0/6000000\tafter\n");
        ASSERT_TRUE(dorvane::files::archive_file::archive_functions::compress_wal(staging / "00000003.history",
                                                                                  "00000003.history", wal)
                        .has_value());
        fs::remove(staging / "00000003.history");
    }

    [[nodiscard]] std::expected<void, restore::Error> check(std::optional<std::string> chosen) const {
        return restore_timeline::check_recovery_timeline(chosen, backup, wal);
    }

    dorvane::testing::TempDir dir;
    // `wal` and `staging` are initialized from `dir`, so they must stay declared after it.
    fs::path wal = dir / "wal";
    fs::path staging = dir / "staging";
    dorvane::catalog::Backup backup = dorvane::catalog::Backup::start(
        dorvane::catalog::Identifier("T1"), {}, dorvane::catalog::backup::Kind::full(dorvane::catalog::backup::CopyKind::Stream),
        false, true);
};

TEST_F(RecoveryTimelineTest, TimelinesTheBackupLiesOnPass) {
    // Timeline 3 is in the archive only in compressed form, so choosing it passes only if
    // compressed history files are read too.
    for (const char* chosen : {"current", "2", "3", "latest"}) {
        SCOPED_TRACE(chosen);
        EXPECT_TRUE(check(std::string(chosen)).has_value());
    }
    EXPECT_TRUE(check(std::nullopt).has_value());
}

TEST_F(RecoveryTimelineTest, TimelinesWithoutTheBackupAreRefused) {
    struct Case {
        const char* chosen;
        const char* key;
    };
    dorvane::testing::write_file(wal / "00000005.history", "1\t0/3000000\tx\n4\t0/7000000\ty\n");
    // Timeline 1 is lower than the backup's own timeline 2. Timeline 4 has no history file of its
    // own, though the history of 5 mentions it. Timeline 5 has a history, but its path goes from 1
    // to 4 and never through 2.
    const Case cases[] = {
        {"1", "timeline_before_backup"},
        {"4", "timeline_history_missing"},
        {"5", "timeline_not_child"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        const auto checked = check(std::string(c.chosen));
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), restore::ErrorKind::TimelineWithoutBackup);
        EXPECT_EQ(checked.error().message().key, c.key);
    }
    // The latest one branches off timeline 2 before the backup's end.
    fs::remove(wal / "00000005.history");
    // The switch at 0/3900000 lies after the backup's start at 0/3800028 but before its end at
    // 0/4000000, so the end decides and not the start.
    dorvane::testing::write_file(wal / "00000004.history", "1\t0/3000000\tx\n2\t0/3900000\ty\n");
    // With no timeline chosen the newest in the archive is taken, here 4. Falling back to the
    // backup's own timeline 2 would pass.
    const auto latest = check(std::nullopt);
    ASSERT_FALSE(latest.has_value());
    EXPECT_EQ(latest.error().message().key, "timeline_not_child");
}

}  // namespace
