/*
 * Formats log messages into time-stamped records and hands them to a list of outputs through one
 * process-wide sink. The builder collects outputs, each step consuming it and returning it, and
 * the last step turns it into a dispatcher and installs that. From then on a message is formatted
 * once and goes to the outputs in the order they were added. Standard error can also be written
 * directly, with no sink installed; both ways share one mutex.
 */
#include "app/log_builder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "terminal.hpp"

namespace dorvane::app::log_builder {

namespace {

class Dispatcher final : public logging::Sink {
public:
    Dispatcher(std::vector<Output> outputs, bool colour) : outputs_(std::move(outputs)), colour_(colour) {}

    void write(logging::Level level, std::string_view, std::string_view message) override {
        const std::string record = format_record(level, message, std::time(nullptr), colour_);
        for (const auto& output : outputs_) {
            output(record);
        }
    }

private:
    std::vector<Output> outputs_;
    bool colour_;
};

// Held for a whole line, including resumed partial writes, so that lines from different threads do
// not mix.
std::mutex stderr_mutex;

}  // namespace

std::string_view level_colour(logging::Level level) {
    switch (level) {
        case logging::Level::Error: return "31";
        case logging::Level::Warn: return "33";
        case logging::Level::Info: return "32";
        case logging::Level::Debug: return "35";
        case logging::Level::Trace: return "37";
    }
    return "37";
}

std::string format_record(logging::Level level, std::string_view message, std::time_t now, bool colour) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%F %T", &local);
    if (!colour) {
        return fmt::format("[{}][{}] {}", std::string_view(stamp, n), logging::level_name(level), message);
    }
    return fmt::format("[{}][\x1b[{}m{}\x1b[0m] {}", std::string_view(stamp, n), level_colour(level),
                       logging::level_name(level), message);
}

LogBuilder::LogBuilder(logging::Level level) : LogBuilder(level, terminal::takes_colour(STDERR_FILENO)) {}

void write_to_stderr(std::string_view record) {
    std::string line(record);
    line += '\n';
    std::lock_guard lock(stderr_mutex);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // A call interrupted by a signal is retried; a zero result or another error drops the rest
        // of the record.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;  // logging reports nothing to its callers
        }
        // After a short write the loop resumes: with 10 of 25 bytes out, the next call starts at
        // byte 10.
        done += static_cast<std::size_t>(n);
    }
}

LogBuilder LogBuilder::without_progress_bar() && {
    outputs_.emplace_back(write_to_stderr);
    return std::move(*this);
}

LogBuilder LogBuilder::with_output(Output output) && {
    outputs_.push_back(std::move(output));
    return std::move(*this);
}

std::shared_ptr<logging::Sink> LogBuilder::into_sink() && {
    return std::make_shared<Dispatcher>(std::move(outputs_), colour_);
}

void LogBuilder::finish() && {
    // Copied first, so the order in which the arguments of set_sink are evaluated does not matter.
    const logging::Level level = level_;
    if (!logging::set_sink(std::move(*this).into_sink(), level)) {
        std::fputs("Logger already set?\n", stderr);
        std::abort();
    }
}

}  // namespace dorvane::app::log_builder
