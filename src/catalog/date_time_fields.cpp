/*
 * Date-time text becomes an instant in two steps. `read` settles only the shape, taking six runs
 * of digits at fixed offsets through `digits` and comparing the separators between them; `instant`
 * then judges the values and does the calendar arithmetic. A text naming February 30 therefore
 * passes the first step and is refused by the second.
 */
#include "catalog/date_time_fields.hpp"

#include <chrono>

namespace dorvane::catalog::date_time_fields {

// A sign or a blank fails like any other non-digit. The value grows from the left, "2024" giving
// 2, 20, 202 and 2024; a `count` of at most nine keeps it within an int.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<Fields> read(std::string_view text, std::string_view separators) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // Six fields present means the text is at least 19 bytes long.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        separators.find(text[10]) == std::string_view::npos || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    return Fields{*year, *month, *day, *hour, *minute, *second};
}

std::optional<backup::DateTime> instant(const Fields& fields, std::int64_t nanoseconds) {
    const std::chrono::year_month_day date{std::chrono::year(fields.year),
                                           std::chrono::month(static_cast<unsigned>(fields.month)),
                                           std::chrono::day(static_cast<unsigned>(fields.day))};
    // Signed 64-bit nanoseconds around 1970 reach from September 1677 to April 2262, so these are
    // the whole years that fit. The test has to precede the conversion below, which could overflow
    // outside them.
    if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 59 || fields.year < 1678 ||
        fields.year > 2261) {
        return std::nullopt;
    }
    return backup::DateTime(std::chrono::sys_days(date).time_since_epoch()) + std::chrono::hours(fields.hour) +
           std::chrono::minutes(fields.minute) + std::chrono::seconds(fields.second) +
           std::chrono::nanoseconds(nanoseconds);
}

}  // namespace dorvane::catalog::date_time_fields
