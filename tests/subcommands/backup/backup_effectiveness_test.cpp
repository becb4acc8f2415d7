// The compression report of a compressed backup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "subcommands/backup/backup.hpp"
#include "support/log_capture.hpp"

namespace {

TEST(DisplayEffectiveness, SizesInBinaryUnitsAndTheRatio) {
    auto sink = dorvane::testing::capture_log_in_english();

    struct Case {
        std::uint64_t uncompressed;
        std::uint64_t compressed;
        const char* expected;
    };
    // 3000 / 1024 gives 2.93KiB, while 1000 is below 1024 and stays in bytes. The ratio is a
    // floating-point division, so a compressed size of 0 gives NaN for 0 / 0 and inf for 1 / 0
    // instead of a crash.
    const Case cases[] = {
        {3000, 1000, "Uncompressed backup size is 2.93KiB, compressed size is 1000B which is 3.00 times smaller"},
        {0, 0, "Uncompressed backup size is 0B, compressed size is 0B which is NaN times smaller"},
        {1, 0, "Uncompressed backup size is 1B, compressed size is 0B which is inf times smaller"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that the line count of 1 covers this call alone.
        sink->lines.clear();
        dorvane::subcommands::backup::display_effectiveness(c.uncompressed, c.compressed);
        ASSERT_EQ(sink->lines.size(), 1u);
        EXPECT_EQ(sink->lines[0], std::string("INFO dorvane::subcommands::backup ") + c.expected);
    }
    logging::reset_for_tests();
}

}  // namespace
