/*
 * Turns the rate option's text into a checked number of kB/s. The whole text is tried as a number
 * first; only if that fails is the last character split off as a unit, and both paths end in the
 * same range check.
 */
#include "remote/max_rate.hpp"

#include <fmt/format.h>

#include "decimal.hpp"

namespace dorvane::remote {

namespace {

// Length of the UTF-8 sequence that ends `text`, so that a non-ASCII suffix is cut whole.
std::size_t last_char_length(std::string_view text) {
    std::size_t n = 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx), four bytes at most: for "32é" the last
    // byte matches and the one before it does not, giving 2.
    while (n < text.size() && n < 4 && (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) {
        ++n;
    }
    return n;
}

}  // namespace

std::expected<MaxRate, std::string> MaxRate::from_str(std::string_view text) {
    std::uint64_t candidate = 0;
    if (auto whole = decimal::parse_unsigned(text); whole) {
        candidate = *whole;
    } else {
        const std::size_t suffix_length = text.empty() ? 0 : last_char_length(text);
        const std::string_view number_part = text.substr(0, text.size() - suffix_length);
        const std::string_view suffix = text.substr(text.size() - suffix_length);
        auto number = decimal::parse_unsigned(number_part);
        if (!number) {
            return std::unexpected(fmt::format("Failed to parse a value: {}", number.error()));
        }
        std::uint64_t factor = 0;
        if (suffix == "M") {
            factor = 1024;
        } else if (suffix == "k") {
            factor = 1;
        } else {
            return std::unexpected(fmt::format("Unsupported suffix '{}'", suffix));
        }
        // Dividing first keeps the product below from wrapping round to a small value that could
        // pass the range check. The factor is 1 or 1024 here, never zero.
        if (*number > UINT64_MAX / factor) {
            return std::unexpected("The value multiplied by suffix is outside of the valid range");
        }
        candidate = *number * factor;
    }
    // Both ends are allowed: "1024M" gives 1048576 and passes, "1025M" gives 1049600 and is
    // refused.
    if (candidate < k_min || candidate > k_max) {
        return std::unexpected(
            fmt::format("{} is outside of the valid range [32..1048576 kB/s (1024 M/s)]", candidate));
    }
    return MaxRate(candidate);
}

}  // namespace dorvane::remote
