/*
 * Runs check_options on four pairs of WAL method and slot name and looks at two effects: whether
 * the slot name is still set in the options afterwards, and what was logged about it. Logging is
 * reset and given a new sink for each pair, so a count never includes the lines of the pair
 * before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "locale.hpp"
#include "logging/logging.hpp"
#include "remote/backup/streaming_backup.hpp"
#include "tolmen/tolmen.hpp"

namespace {

using namespace dorvane::remote;
using backup::StreamingOptions;

// Keeps each record as level name, space and message, in strings of its own, so that the lines can
// be compared after the logging call has returned.
struct Lines : logging::Sink {
    std::vector<std::string> lines;
    void write(logging::Level level, std::string_view, std::string_view message) override {
        lines.push_back(fmt::format("{} {}", logging::level_name(level), message));
    }
};

TEST(CheckOptions, SlotNameIsKeptOnlyForStreamedWal) {
    ::setenv("LANG", "C", 1);
    tolmen::reset_for_tests();
    ASSERT_TRUE(dorvane::locale::setup_tolmen().has_value());
    struct Case {
        WalMethod method;
        std::optional<std::string> slot;
        bool kept;
        std::size_t warnings;
    };
    // Fetch without a slot name has nothing to drop and so must not warn.
    for (const Case& c : {Case{WalMethod::Stream, "keep_me", true, 0}, Case{WalMethod::Fetch, "s1", false, 1},
                          Case{WalMethod::None, "s1", false, 1}, Case{WalMethod::Fetch, std::nullopt, false, 0}}) {
        logging::reset_for_tests();
        auto sink = std::make_shared<Lines>();
        ASSERT_TRUE(logging::set_sink(sink, logging::Level::Info));
        StreamingOptions options;
        options.wal_method = c.method;
        options.slot_name = c.slot;
        backup::check_options(options);
        EXPECT_EQ(options.slot_name.has_value(), c.kept);
        ASSERT_EQ(sink->lines.size(), c.warnings);
        if (c.warnings > 0) {
            EXPECT_EQ(sink->lines[0], "WARN The --slotname=s1 option can only be used together with -X stream. It will "
                                      "be ignored for this backup.");
        }
    }
    logging::reset_for_tests();
}

}  // namespace
