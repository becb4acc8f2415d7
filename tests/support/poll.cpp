/*
 * Polls a condition against a steady clock, so changes of the system time do not move the
 * deadline.
 */
#include "support/poll.hpp"

#include <thread>

namespace dorvane::testing {

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(interval);
    }
    // Catches a condition met during the last sleep; with a limit of zero this is the only call.
    return ready();
}

}  // namespace dorvane::testing
