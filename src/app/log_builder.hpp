// The program's logger: one dispatcher with a level filter, the record format and
// its outputs, installed once as the process's logging sink.
//
// A record reads "[%F %T][LEVEL] message": local time, then the level name, wrapped
// in its colour escapes only when standard error takes colour (a terminal, no
// NO_COLOR): a log file or a pipe gets plain text. A message of several lines keeps
// its line breaks; only its first line carries the prefix.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace dorvane::app::log_builder {

// Writes one formatted record, without its line break, somewhere.
using Output = std::function<void(std::string_view record)>;

// The colour code of a level: error red, warn yellow, info green, debug magenta.
[[nodiscard]] std::string_view level_colour(logging::Level level);
// One record as it is written, for the local time `now`, with or without colour.
[[nodiscard]] std::string format_record(logging::Level level, std::string_view message, std::time_t now,
                                        bool colour);
// Writes a record and "\n" to standard error in one piece.
void write_to_stderr(std::string_view record);

class LogBuilder {
public:
    // Colour is decided here, once, from standard error.
    explicit LogBuilder(logging::Level level);
    LogBuilder(logging::Level level, bool colour) : level_(level), colour_(colour) {}

    // Adds standard error as an output; each record ends with "\n".
    [[nodiscard]] LogBuilder without_progress_bar() &&;
    // Adds an output of any kind (the progress bar attaches itself through this).
    [[nodiscard]] LogBuilder with_output(Output output) &&;
    // The dispatcher as a sink, for installing or for tests.
    [[nodiscard]] std::shared_ptr<logging::Sink> into_sink() &&;
    // Installs the dispatcher as the process's logger. A second logger in one
    // process is a programming error: the program stops.
    void finish() &&;

private:
    logging::Level level_;
    bool colour_;
    std::vector<Output> outputs_;
};

}  // namespace dorvane::app::log_builder
