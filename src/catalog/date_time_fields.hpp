// The fixed-width fields of a date-time text, "YYYY-MM-DD?HH:MM:SS", read the same way
// by the catalog's own time text and by the RFC 3339 text of the older formats. What
// follows the seconds (fraction, offset) differs between the two and is read by each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/backup.hpp"

namespace dorvane::catalog::date_time_fields {

// Exactly `count` decimal digits at `pos`.
[[nodiscard]] std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count);

struct Fields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "YYYY-MM-DD?HH:MM:SS" at the start of `text`, where `?` is one of `separators`;
// nothing when the text does not begin so. The values are not checked here.
[[nodiscard]] std::optional<Fields> read(std::string_view text, std::string_view separators);

// The UTC instant the fields name, `nanoseconds` later; nothing for a date that does
// not exist, a time past 23:59:59, or a year outside 1678 to 2261 (the range of the
// nanosecond clock; no backup was made outside it).
[[nodiscard]] std::optional<backup::DateTime> instant(const Fields& fields, std::int64_t nanoseconds);

}  // namespace dorvane::catalog::date_time_fields
