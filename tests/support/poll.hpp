// Waiting in a test for a condition that another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>

namespace dorvane::testing {

// Calls `ready` every `interval` until it holds and says so; false when it still does
// not hold once `limit` has passed (asked one last time then). The limit only keeps a
// broken run from hanging the suite: it must lie far beyond what a slow machine needs.
[[nodiscard]] bool wait_until(const std::function<bool()>& ready,
                              std::chrono::milliseconds limit = std::chrono::minutes(1),
                              std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace dorvane::testing
