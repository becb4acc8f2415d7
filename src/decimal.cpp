/*
 * Turns decimal text into an integer in one pass, checking each digit against the caller's limit
 * before adding it.
 */
#include "decimal.hpp"

namespace dorvane::decimal {

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A lone "+" counts as a bad digit, not as empty input.
        if (text.empty()) {
            return std::unexpected("invalid digit found in string");
        }
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, which could wrap. With max 255 and value 25, digit 5 passes
        // (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
        if (value > (max - digit) / 10) {
            return std::unexpected("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace dorvane::decimal
