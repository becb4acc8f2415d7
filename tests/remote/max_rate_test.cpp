/*
 * Checks MaxRate::from_str against a table of texts, each with the rate in kB/s or the exact words
 * of the refusal. A bare number and the suffix k leave the number as it is, M multiplies it by
 * 1024, and the range is checked on the product.
 */
#include "remote/max_rate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::remote {
namespace {

TEST(MaxRateTest, ParsesTextsAndRefusesWithTheReason) {
    struct Case {
        std::string text;
        std::uint64_t value;  // 0: refused
        std::string reason;
    };
    const std::string range = " is outside of the valid range [32..1048576 kB/s (1024 M/s)]";
    // 1025M is refused as 1025 * 1024 = 1049600. The number before the suffix is judged first, so
    // twenty nines with an x are too large, not badly suffixed. 18446744073709551616 is one more
    // than 64 bits hold, and its last digit is then taken for a suffix.
    const std::vector<Case> cases{
        {"32", 32, ""},
        {"31", 0, "31" + range},
        {"0", 0, "0" + range},
        {"1048576", 1048576, ""},
        {"1024M", 1048576, ""},
        {"1025M", 0, "1049600" + range},
        {"32k", 32, ""},
        {"100k", 100, ""},
        {"31k", 0, "31" + range},
        {"+64", 64, ""},
        {"-5", 0, "Failed to parse a value: invalid digit found in string"},
        {"k", 0, "Failed to parse a value: cannot parse integer from empty string"},
        {"", 0, "Failed to parse a value: cannot parse integer from empty string"},
        {"10K", 0, "Unsupported suffix 'K'"},
        {"10G", 0, "Unsupported suffix 'G'"},
        {"64 ", 0, "Unsupported suffix ' '"},
        {"10\xC3\xA9", 0, "Unsupported suffix '\xC3\xA9'"},
        {"18446744073709551615M", 0, "The value multiplied by suffix is outside of the valid range"},
        {"18446744073709551616", 0, "Unsupported suffix '6'"},
        {"99999999999999999999x", 0, "Failed to parse a value: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto rate = MaxRate::from_str(c.text);
        // 0 can stand for a refusal because the lowest valid rate is 32.
        if (c.value != 0) {
            ASSERT_TRUE(rate.has_value()) << c.text << ": " << rate.error();
            EXPECT_EQ(rate->value(), c.value) << c.text;
        } else {
            ASSERT_FALSE(rate.has_value()) << c.text;
            EXPECT_EQ(rate.error(), c.reason) << c.text;
        }
    }
}

}  // namespace
}  // namespace dorvane::remote
