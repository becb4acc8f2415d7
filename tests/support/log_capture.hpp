// Log lines captured by a test, with the program's messages in English.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace dorvane::testing {

// Every line as "LEVEL target message".
struct CapturedLog : logging::Sink {
    std::vector<std::string> lines;
    void write(logging::Level level, std::string_view target, std::string_view message) override;
};

// Registers the program's message catalogs with English chosen and installs a fresh
// sink at level Info; throws std::runtime_error when the catalogs do not register.
// `logging::reset_for_tests` ends the capture.
[[nodiscard]] std::shared_ptr<CapturedLog> capture_log_in_english();

}  // namespace dorvane::testing
