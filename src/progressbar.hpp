// An optional terminal progress bar counted in bytes.
//
// Empty unless --progress was given; every operation on an empty one does nothing.
// A present one is a shared handle usable from any thread: copies refer to the same
// bar. It stays hidden until it is shown, with its total or, while the total is
// unknown, as a spinner with the bytes done; a standard error that is not a terminal
// is never drawn on. While it is shown, a background thread redraws it every second,
// progress redraws it at most ten times a second, and log records printed through it
// appear above it. The rate and the time left appear once there is a rate. A command
// of several phases draws each on a line of its own, led by a label that says what
// the phase does, and ends the bar before its last lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::app::log_builder {
class LogBuilder;
}

namespace dorvane::progressbar {

class Bar;  // the shared state of a present bar

class MaybeProgressBar {
public:
    // A new bar: hidden, length 0, redrawn every second.
    [[nodiscard]] static MaybeProgressBar default_();
    // No bar.
    [[nodiscard]] static MaybeProgressBar empty() { return MaybeProgressBar(); }

    [[nodiscard]] bool present() const { return bar_ != nullptr; }
    // Sets the length to `total`, the redraw step to total / 1000, and shows the bar.
    void show_progress_bar(std::uint64_t total) const;
    // Shows the bar as a spinner with the bytes done, for work whose total is unknown.
    void show_spinner() const;
    // Starts the next phase of a command on a line of its own: the line of a shown
    // phase is left with its last state, and the new one counts from 0 to `total` (a
    // spinner when it is unknown), led by `label`, which says what the phase does.
    void start_phase(std::string label, std::optional<std::uint64_t> total) const;
    void set_length(std::uint64_t length) const;
    void increase_length(std::uint64_t n) const;
    void inc(std::uint64_t n) const;
    // The bytes counted in the current phase; 0 without a bar.
    [[nodiscard]] std::uint64_t position() const;
    // Moves the position to the length, draws the bar a last time and leaves it on screen.
    void finish() const;

    // Prints a log record above the shown bar, or straight to standard error while
    // the bar is hidden or finished (or when there is no bar).
    void println(std::string_view record) const;
    // Adds an output to the logger that prints through this bar; an empty bar leaves
    // the builder as it is.
    [[nodiscard]] app::log_builder::LogBuilder attach(app::log_builder::LogBuilder builder) const;

    [[nodiscard]] const std::shared_ptr<Bar>& bar() const { return bar_; }

private:
    std::shared_ptr<Bar> bar_;
};

// Leaves the bar the logger prints through as it stands and draws it no more, so that
// a failure's or a cancellation's line is the last one on the screen.
void abandon_attached();

}  // namespace dorvane::progressbar
