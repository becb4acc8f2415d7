/*
 * Fills in StartWaitFacts by hand and checks the text that start_position_timeout makes of them,
 * so no server and no waiting are needed. Each case sets what was seen, the server's timeout and
 * the two checkpoint flags; the loop derives the silence and the limit from these and looks for
 * parts of the message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "locale.hpp"
#include "remote/backup/error.hpp"
#include "tolmen/tolmen.hpp"

namespace {

using namespace std::chrono_literals;
using dorvane::remote::backup::StartWaitFacts;
using Seen = StartWaitFacts::Seen;

// What a failed wait for the start position says: what was seen, the settings behind
// the limit (a wal_sender_timeout of 0 named as 0, with the 60 s taken in its place),
// and -f only where a spread checkpoint was the wait.
TEST(StartPositionTimeout, SaysWhatWasSeenNamesTheSettingsAndPointsToFastCheckpointOnlyWhereItHelps) {
    ::setenv("LANG", "C", 1);
    tolmen::reset_for_tests();
    ASSERT_TRUE(dorvane::locale::setup_tolmen().has_value());
    struct Case {
        Seen seen;
        std::chrono::milliseconds wal_sender_timeout;
        bool fast;
        bool checkpoint_seen;
        std::vector<std::string> says;
        bool points_to_fast;
    };
    // The pointer to -f needs a checkpoint that is not fast. After NoAnswer it also needs the
    // checkpoint to have been seen, Unasked gives it without that, and NoProgress does not give it
    // even then.
    const Case cases[] = {
        {Seen::NoProgress, 10s, false, true,
         {"No start position after 95 s", "the server answered, but the backup made no progress for 20 s",
          "twice the server's wal_sender_timeout of 10 s"},
         false},
        {Seen::NoAnswer, 10s, false, true,
         {"No start position after 95 s", "did not answer a question about the backup within 20 s"}, true},
        {Seen::NoAnswer, 10s, false, false, {"did not answer"}, false},
        {Seen::NoAnswer, 10s, true, true, {"did not answer"}, false},
        {Seen::Unasked, 0ms, false, false,
         {"No start position within 660 s", "checkpoint_timeout of 300 s",
          "60 s, as the server's wal_sender_timeout is 0"},
         true},
        {Seen::Unasked, 10s, true, false, {"No start position within 620 s", "wal_sender_timeout of 10 s"}, false},
    };
    for (const Case& c : cases) {
        StartWaitFacts facts;
        facts.seen = c.seen;
        // The message gives whole seconds: 95.4 s is expected as "95 s".
        facts.waited = 95'400ms;
        facts.checkpoint_timeout = 300s;
        facts.wal_sender_timeout = c.wal_sender_timeout;
        facts.silence = c.wal_sender_timeout.count() > 0 ? 2 * c.wal_sender_timeout : 60s;
        // With a checkpoint_timeout of 300 s, a wal_sender_timeout of 10 s gives 600 + 20 = 620 s,
        // and one of 0 gives 600 + 60 = 660 s.
        facts.limit = 2 * facts.checkpoint_timeout + facts.silence;
        facts.fast_checkpoint = c.fast;
        facts.checkpoint_seen = c.checkpoint_seen;
        const std::string text = dorvane::remote::backup::start_position_timeout(facts, nullptr).text();
        SCOPED_TRACE(text);
        for (const std::string& part : c.says) {
            EXPECT_NE(text.find(part), std::string::npos) << part;
        }
        EXPECT_EQ(text.find("of 0 s"), std::string::npos);
        EXPECT_EQ(text.find("-f") != std::string::npos, c.points_to_fast);
    }
}

}  // namespace
