#include "app/log_builder.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace dorvane::app::log_builder {
namespace {

std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(LogBuilderTest, RecordFormatWithColouredLevel) {
    const std::time_t t = local_time(2024, 3, 5, 14, 7, 9);
    struct Case {
        logging::Level level;
        std::string expected;
    };
    const std::vector<Case> cases{
        {logging::Level::Error, "[2024-03-05 14:07:09][\x1b[31mERROR\x1b[0m] m"},
        {logging::Level::Warn, "[2024-03-05 14:07:09][\x1b[33mWARN\x1b[0m] m"},
        {logging::Level::Info, "[2024-03-05 14:07:09][\x1b[32mINFO\x1b[0m] m"},
        {logging::Level::Debug, "[2024-03-05 14:07:09][\x1b[35mDEBUG\x1b[0m] m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_record(c.level, "m", t, true), c.expected);
    }
    // A chain keeps its line breaks; only the first line carries the prefix.
    EXPECT_EQ(format_record(logging::Level::Error, "top\nCaused by:\n  -> cause", t, true),
              "[2024-03-05 14:07:09][\x1b[31mERROR\x1b[0m] top\nCaused by:\n  -> cause");
    // A log file or a pipe gets the same record without escapes.
    EXPECT_EQ(format_record(logging::Level::Warn, "m", t, false), "[2024-03-05 14:07:09][WARN] m");
}

TEST(LogBuilderTest, DispatcherFormatsForEveryOutput) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    auto sink = LogBuilder(logging::Level::Info, true)
                    .with_output([&](std::string_view r) { first.emplace_back(r); })
                    .with_output([&](std::string_view r) { second.emplace_back(r); })
                    .into_sink();
    sink->write(logging::Level::Warn, "dorvane", "careful");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first[0].ends_with("][\x1b[33mWARN\x1b[0m] careful")) << first[0];
}

}  // namespace
}  // namespace dorvane::app::log_builder
