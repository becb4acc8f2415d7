// Unsigned decimal numbers as the command line and the option values read them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dorvane::decimal {

// An unsigned decimal number (one optional leading "+") no greater than `max`. Digits
// are read left to right and the first fault met is the one reported: "cannot parse
// integer from empty string", "invalid digit found in string" or "number too large to
// fit in target type".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                                       std::uint64_t max = UINT64_MAX);

}  // namespace dorvane::decimal
