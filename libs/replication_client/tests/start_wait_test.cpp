// The rules of a base backup's wait for its start position, followed on a clock of the
// test's own: a stream that stays silent until its start position arrives (or never),
// and a probe whose answers follow a script by the time they are asked.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "replication_client/start_wait.hpp"

namespace {

namespace rc = pglink::replication_client;
using namespace std::chrono_literals;
using Answer = rc::StartWaitAnswer;
using Clock = rc::StartWaitRules::Clock;

// A server with wal_sender_timeout 10 s and checkpoint_timeout 300 s: silence 20 s,
// start limit 2 × 300 s + 20 s.
constexpr rc::BaseBackupLimits k_limits{.start = 620s, .silence = 20s};

struct Case {
    const char* name;
    // The answer given to a question asked this long after the wait began.
    std::function<Answer(std::chrono::milliseconds)> answers;
    std::chrono::milliseconds answer_takes;         // how long each question takes
    std::optional<std::chrono::milliseconds> arrives;  // the start position, if ever
    bool started;
    std::chrono::milliseconds ended;  // when the start came or the wait failed
    std::optional<Answer> last_answer;
    bool probed;
};

Answer until(std::chrono::milliseconds at, std::chrono::milliseconds end, Answer before, Answer after) {
    return at <= end ? before : after;
}

TEST(StartWaitRules, TheProbesAnswersBoundTheWait) {
    const Case cases[] = {
        // A spread checkpoint longer than the start limit: waited out while it works.
        {"working", [](auto) { return Answer::Working; }, 0ms, 905s, true, 905s, Answer::Working, true},
        // Past the checkpoint but nothing arrives: one silence after the last work.
        {"working_then_passed", [](auto at) { return until(at, 100s, Answer::Working, Answer::Passed); }, 0ms,
         std::nullopt, false, 120s, Answer::Passed, true},
        {"passed", [](auto) { return Answer::Passed; }, 0ms, std::nullopt, false, 20s, Answer::Passed, true},
        // The first question is asked after half a silence and not answered in one.
        {"no_answer", [](auto) { return Answer::NoAnswer; }, 20s, std::nullopt, false, 30s, Answer::NoAnswer, true},
        // No such sender before any answer showed it: the question reached another
        // server, so the start limit holds, and a long healthy checkpoint is waited out.
        {"no_such_sender_first", [](auto) { return Answer::NoSender; }, 0ms, 400s, true, 400s, Answer::Unknown,
         false},
        {"no_such_sender_first_never_starts", [](auto) { return Answer::NoSender; }, 0ms, std::nullopt, false, 620s,
         Answer::Unknown, false},
        // After the sender was seen, its end means the checkpoint is over.
        {"no_such_sender_after_working", [](auto at) { return until(at, 50s, Answer::Working, Answer::NoSender); },
         0ms, std::nullopt, false, 70s, Answer::Passed, true},
        {"cannot_ask", [](auto) { return Answer::Unknown; }, 0ms, 600s, true, 600s, Answer::Unknown, false},
        {"cannot_ask_never_starts", [](auto) { return Answer::Unknown; }, 0ms, std::nullopt, false, 620s,
         Answer::Unknown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point begun = Clock::time_point() + 1000h;
        Clock::time_point now = begun;
        const auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(now - begun); };
        rc::StartWaitRules rules([&] { return now; });
        rules.set_limits(k_limits);
        rules.set_probe([&] {
            const Answer answer = c.answers(since());
            now += c.answer_takes;
            return answer;
        });
        // The stream: silent until its start position, each wait ending at the rules'
        // deadline.
        bool started = false;
        for (int waits = 0; waits < 10'000; ++waits) {
            const Clock::time_point until = rules.wait_until();
            if (c.arrives && begun + *c.arrives <= until) {
                now = begun + *c.arrives;
                started = true;
                break;
            }
            now = until;
            if (!rules.goes_on()) {
                break;
            }
        }
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(since(), c.ended);
        const rc::StartWait wait = rules.state();
        EXPECT_EQ(wait.last_answer, c.last_answer);
        EXPECT_EQ(wait.probed, c.probed);
        if (!started) {
            EXPECT_EQ(wait.waited, c.ended);
            EXPECT_EQ(rules.timed_out().kind(), rc::ErrorKind::Timeout);
        }
    }
}

}  // namespace
