// The logging facade.
//
// Code anywhere logs a record with a level, a target (its module path, such as
// "dorvane::client") and a message; one process-wide sink, installed once by the
// frame, formats and writes it. Records made before a sink is installed, or above
// the maximum level, are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logging {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

[[nodiscard]] std::string_view level_name(Level level);

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process's sink and maximum level. Returns false when one was set already.
bool set_sink(std::shared_ptr<Sink> sink, Level max_level);
[[nodiscard]] bool enabled(Level level);
void log(Level level, std::string_view target, std::string_view message);

// Removes the sink; for tests only.
void reset_for_tests();

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error)) log(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn)) log(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info)) log(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) log(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace logging
