/*
 * Keeps one process-wide sink and its maximum level. The mutex guards the sink pointer; the level
 * is atomic, so the check made before formatting takes no lock. Level 0 lies below `Error`, which
 * drops every record until a sink is set.
 */
#include "logging/logging.hpp"

#include <atomic>
#include <mutex>

namespace logging {

namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> installed;
std::atomic<int> max_level{0};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

bool set_sink(std::shared_ptr<Sink> sink, Level level) {
    std::lock_guard lock(sink_mutex);
    if (installed) {
        return false;
    }
    installed = std::move(sink);
    max_level = static_cast<int>(level);
    return true;
}

bool enabled(Level level) { return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed); }

void log(Level level, std::string_view target, std::string_view message) {
    // The copied pointer keeps the sink alive and lets `write` run unlocked, so a sink that itself
    // logs does not deadlock on this mutex.
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = installed;
    }
    if (sink && enabled(level)) {
        sink->write(level, target, message);
    }
}

void reset_for_tests() {
    std::lock_guard lock(sink_mutex);
    installed.reset();
    max_level = 0;
}

}  // namespace logging
