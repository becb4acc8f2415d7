/*
 * Decides how long a base backup may wait for its start position. The caller sleeps until
 * wait_until, then calls goes_on, and repeats until the position arrives or goes_on returns false;
 * timed_out then explains the failure. While a probe is in place, the server is asked at intervals
 * and each Working answer renews the allowance. Without one, the fixed start limit counts from
 * construction.
 */
#include "replication_client/start_wait.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pglink::replication_client {

namespace {

// The longest time between two questions about a backup waiting for its start position.
constexpr std::chrono::milliseconds k_longest_probe_interval{10'000};

std::int64_t seconds(std::chrono::milliseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

// The end equals the beginning until goes_on gives up, so state reports a wait of zero before
// that.
StartWaitRules::StartWaitRules(Now now) : now_(std::move(now)) {
    made_ = now_();
    last_working_ = made_;
    next_probe_ = made_;
    ended_ = made_;
}

void StartWaitRules::set_limits(const BaseBackupLimits& limits) { limits_ = limits; }

// Call set_limits first, because the delay before the first question comes from the silence limit:
// 20 s of silence puts it 10 s from now.
void StartWaitRules::set_probe(StartProbe probe) {
    probe_ = std::move(probe);
    next_probe_ = now_() + (limits_.silence ? probe_interval() : std::chrono::milliseconds(0));
}

// Needs a silence limit to be set. Half of it is kept between 250 ms and 10 s: 100 ms gives 250
// ms, 8 s gives 4 s, 60 s gives 10 s.
std::chrono::milliseconds StartWaitRules::probe_interval() const {
    return std::clamp(*limits_.silence / 2, std::chrono::milliseconds(250), k_longest_probe_interval);
}

StartWaitRules::Clock::time_point StartWaitRules::wait_until() const {
    if (probing()) {
        return std::min(next_probe_, probed_deadline());
    }
    // With no start limit either, the wait has no end.
    return limits_.start ? made_ + *limits_.start : Clock::time_point::max();
}

bool StartWaitRules::ask_probe() {
    // The wake-up may come from the deadline and not from a due question; goes_on then judges by
    // the deadline alone.
    if (now_() < next_probe_) {
        return true;
    }
    StartWaitAnswer answer = probe_();
    if (answer == StartWaitAnswer::NoSender) {
        // A missing sender means the backup moved on only if an earlier answer had shown it.
        // Otherwise the answer says nothing about this backup.
        answer = backup_shown_ ? StartWaitAnswer::Passed : StartWaitAnswer::Unknown;
    }
    last_answer_ = answer;
    switch (answer) {
        case StartWaitAnswer::Working:
            backup_shown_ = true;
            // The clock is read again after the probe returns, so the time the question took does
            // not shorten the new allowance.
            last_working_ = now_();
            break;
        case StartWaitAnswer::Passed:
            backup_shown_ = true;
            break;
        case StartWaitAnswer::NoAnswer:
            return false;
        case StartWaitAnswer::Unknown:
        case StartWaitAnswer::NoSender:
            // Dropping the probe makes the next wait_until fall back to the start limit, and
            // goes_on still returns true this once so that limit gets its turn.
            probe_ = nullptr;
            break;
    }
    next_probe_ = now_() + probe_interval();
    return true;
}

bool StartWaitRules::goes_on() {
    // The wait was cut short to ask how the backup stands; it goes on while the
    // answers allow, and under the `start` limit once the probe cannot ask.
    if (probing() && ask_probe() && (now_() < probed_deadline() || !probing())) {
        return true;
    }
    ended_ = now_();
    return false;
}

// Meaningful after goes_on has returned false, which fixes the end time used here. NoAnswer is
// tested first because the probe is still in place in that case too.
Error StartWaitRules::timed_out() const {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - made_);
    if (last_answer_ == StartWaitAnswer::NoAnswer) {
        return Error(ErrorKind::Timeout,
                     fmt::format("no start position after {} s: the server did not answer a question about "
                                 "the backup within {} s",
                                 seconds(waited), seconds(*limits_.silence)));
    }
    if (probing()) {
        return Error(ErrorKind::Timeout, fmt::format("no start position after {} s: the server answered, but nothing "
                                                     "of the backup arrived for {} s after its checkpoint",
                                                     seconds(waited), seconds(*limits_.silence)));
    }
    return Error(ErrorKind::Timeout, fmt::format("no start position within {} s: the server's checkpoint did not end",
                                                 seconds(limits_.start.value_or(std::chrono::milliseconds(0)))));
}

StartWait StartWaitRules::state() const {
    return StartWait{last_answer_, probing(), std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - made_)};
}

}  // namespace pglink::replication_client
