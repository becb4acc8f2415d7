// The wait of a base backup for its start position, and the rules that bound it.
//
// Before the start position the server runs the backup's checkpoint, which may first
// wait for a spread checkpoint already under way: minutes of silence on a healthy
// server. With a probe (a question on another connection about how the backup
// stands), the wait lasts as long as the answers say the server still works toward
// the start position; without one, or once the probe cannot ask, a fixed limit from
// the command's sending bounds it. The rules take the time from a clock they are
// given, so that they can be followed on a clock other than the machine's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "replication_client/error.hpp"

namespace pglink::replication_client {

// What the server answers, while a base backup waits for its start position, about
// how that backup stands.
enum class StartWaitAnswer {
    Working,   // it works toward the start position (its checkpoint, the size estimate)
    Passed,    // it is past that point
    NoSender,  // no base backup runs in the process asked about: past it, or gone
    NoAnswer,  // the question got no answer in time: the server or the link stopped
    Unknown,   // the question cannot be asked here (no such view, no right to it)
};

// The probe's rules: the start position must come within `silence` of the last
// `Working` answer (of the wait's beginning, before any); `NoAnswer` ends the wait at
// once; `Unknown` leaves the wait to the `start` limit and the probe is not asked
// again. `NoSender` after an answer that showed the backup (`Working` or `Passed`)
// counts as `Passed`; before any, it counts as `Unknown`: the question may have reached
// another server or process than the backup's (a second host, a proxy), and a sender
// that was never seen is no sign that the checkpoint is over.
using StartProbe = std::function<StartWaitAnswer()>;

struct BaseBackupLimits {
    std::optional<std::chrono::milliseconds> start = std::nullopt;
    std::optional<std::chrono::milliseconds> silence = std::nullopt;
    bool server_waits_for_archive = true;
};

// How the wait for the start position went, for the message of a wait that failed.
struct StartWait {
    std::optional<StartWaitAnswer> last_answer;  // none: the probe was never asked
    bool probed = false;                         // the probe's answers bounded the wait
    std::chrono::milliseconds waited{0};         // until the wait failed
};

// Follows the rules above for one wait. The caller waits for the server until
// `wait_until()`; each time that passes in silence it calls `goes_on()` and waits again
// while that says so.
class StartWaitRules {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // The wait begins now (by `now`, the machine's clock by default).
    explicit StartWaitRules(Now now = Clock::now);

    void set_limits(const BaseBackupLimits& limits);
    // Asked every half `silence` (at least every 250 ms, at most every 10 s), the
    // first time half a `silence` after this call.
    void set_probe(StartProbe probe);

    // Whether the probe, rather than the `start` limit, bounds the wait.
    [[nodiscard]] bool probing() const { return probe_ && limits_.silence; }
    // Until when the caller may wait for the server before calling `goes_on`.
    [[nodiscard]] Clock::time_point wait_until() const;
    // The wait until `wait_until()` passed without a message: asks the probe when its
    // time has come. False when the wait has failed (the time it ended is kept).
    [[nodiscard]] bool goes_on();
    // The error of the failed wait, saying which limit ended it.
    [[nodiscard]] Error timed_out() const;
    [[nodiscard]] StartWait state() const;

private:
    [[nodiscard]] std::chrono::milliseconds probe_interval() const;
    [[nodiscard]] Clock::time_point probed_deadline() const { return last_working_ + *limits_.silence; }
    // False when the answer ends the wait.
    [[nodiscard]] bool ask_probe();

    Now now_;
    BaseBackupLimits limits_;
    Clock::time_point made_;
    StartProbe probe_;
    std::optional<StartWaitAnswer> last_answer_;
    bool backup_shown_ = false;       // an answer showed the backup's sender
    Clock::time_point last_working_;  // the last answer that the server still works
    Clock::time_point next_probe_;
    Clock::time_point ended_;  // when the wait failed
};

}  // namespace pglink::replication_client
