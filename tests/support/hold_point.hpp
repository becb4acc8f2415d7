// Stops a run of the program at a named moment of its work (the program's
// DORVANE_TEST_HOLD seam): the run waits there on a FIFO until the test lets it go, so
// that a signal or a second run lands exactly after that moment, without sleeps. The
// program holds a run at most half a minute, and only at the first arrival at the
// moment: whatever a test does there must be quick.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dorvane::testing {

class HoldPoint {
public:
    // A FIFO made in `dir` for the moment `point`.
    HoldPoint(const std::filesystem::path& dir, std::string_view point);
    ~HoldPoint();
    HoldPoint(const HoldPoint&) = delete;
    HoldPoint& operator=(const HoldPoint&) = delete;

    // "DORVANE_TEST_HOLD=<point>:<FIFO>", for the environment of the run.
    [[nodiscard]] std::string env() const;
    // "DORVANE_TEST_BOUND=<point>=<seconds>:<FIFO>": the program's bound named `point`
    // (a wait measured in minutes) shortened to `seconds` for the run; nothing holds it.
    [[nodiscard]] std::string bound_env(unsigned seconds) const;
    // Waits (at most a minute) until the run stands at the moment; false if it never
    // came there.
    [[nodiscard]] bool reached();
    // Lets the run go on.
    void release();

private:
    std::string point_;
    std::filesystem::path fifo_;
    int writer_ = -1;
};

}  // namespace dorvane::testing
