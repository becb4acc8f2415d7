/*
 * Uses a FIFO as the meeting point with a run of the program, which learns its path from env or
 * bound_env. A successful reached leaves the write end open, and release closes it.
 */
#include "support/hold_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/poll.hpp"

namespace dorvane::testing {

HoldPoint::HoldPoint(const std::filesystem::path& dir, std::string_view point)
    : point_(point), fifo_(dir / ("dorvane-test-hold." + std::string(point))) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + fifo_.string());
    }
}

HoldPoint::~HoldPoint() {
    release();
    std::error_code ignored;
    std::filesystem::remove(fifo_, ignored);
}

std::string HoldPoint::env() const { return "DORVANE_TEST_HOLD=" + point_ + ":" + fifo_.string(); }

std::string HoldPoint::bound_env(unsigned seconds) const {
    return "DORVANE_TEST_BOUND=" + point_ + "=" + std::to_string(seconds) + ":" + fifo_.string();
}

bool HoldPoint::reached() {
    // A writer's open without waiting succeeds only once the run has opened the FIFO
    // to read, which it does at the moment.
    if (writer_ < 0) {
        (void)wait_until(
            [this] {
                // With no reader the open fails at once and is tried again. O_CLOEXEC keeps
                // programs started meanwhile from inheriting the end and holding it open after
                // release.
                writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer_ >= 0;
            },
            std::chrono::minutes(1), std::chrono::milliseconds(1));
    }
    return writer_ >= 0;
}

void HoldPoint::release() {
    if (writer_ >= 0) {
        ::close(writer_);
        // Makes a second release, such as the destructor's, do nothing.
        writer_ = -1;
    }
}

}  // namespace dorvane::testing
