/*
 * Gives a test a log sink that keeps each line as text, after setting the language and starting
 * the message catalogs and the logger afresh.
 */
#include "support/log_capture.hpp"

#include <cstdlib>
#include <stdexcept>

#include "locale.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::testing {

void CapturedLog::write(logging::Level level, std::string_view target, std::string_view message) {
    lines.push_back(std::string(logging::level_name(level)) + " " + std::string(target) + " " + std::string(message));
}

std::shared_ptr<CapturedLog> capture_log_in_english() {
    ::setenv("LANG", "C", 1);
    // LANG is set before the catalogs register again, and it keeps that value after the capture.
    tolmen::reset_for_tests();
    if (!locale::setup_tolmen()) {
        throw std::runtime_error("the message catalogs do not register");
    }
    logging::reset_for_tests();
    auto sink = std::make_shared<CapturedLog>();
    if (!logging::set_sink(sink, logging::Level::Info)) {
        throw std::runtime_error("the test log sink is not installed");
    }
    return sink;
}

}  // namespace dorvane::testing
