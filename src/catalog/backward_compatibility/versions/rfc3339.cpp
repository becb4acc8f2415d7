/*
 * Turns instants into RFC 3339 text and back for the older catalog layouts. Writing splits the
 * instant into a calendar day and a clock time, always in UTC. Reading takes the fixed-width part
 * through `date_time_fields`, then walks the optional fraction and the offset itself, and refuses
 * text left over at the end. The JSON functions wrap these two, with a refusal turned into a
 * `ReadError`.
 */
#include "catalog/backward_compatibility/versions/rfc3339.hpp"

#include <optional>

#include <fmt/format.h>

#include "catalog/date_time_fields.hpp"

namespace dorvane::catalog::backward_compatibility::versions::rfc3339 {

namespace {

using backup::DateTime;
using std::chrono::days;
using std::chrono::nanoseconds;

std::string invalid(std::string_view text) { return fmt::format("invalid RFC 3339 date-time \"{}\"", text); }

}  // namespace

std::string serialize(DateTime time) {
    // Rounds down, not toward zero, so that the clock time is not negative before 1970: one
    // nanosecond before the epoch gives 1969-12-31 and 23:59:59.999999999.
    const auto day = std::chrono::floor<days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<nanoseconds> clock{time - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const auto ns = clock.subseconds().count();
    // The coarsest unit that divides evenly wins: 500'000'000 ns gives ".500", while 1'500 ns
    // needs all nine digits, ".000001500".
    if (ns != 0) {
        if (ns % 1'000'000 == 0) {
            text += fmt::format(".{:03}", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            text += fmt::format(".{:06}", ns / 1'000);
        } else {
            text += fmt::format(".{:09}", ns);
        }
    }
    text += 'Z';
    return text;
}

std::expected<DateTime, std::string> deserialize(std::string_view text) {
    // YYYY-MM-DD(T| )HH:MM:SS[.fraction](Z|±HH:MM)
    const auto fields = date_time_fields::read(text, "Tt ");
    if (!fields) {
        return std::unexpected(invalid(text));
    }
    // The date, the separator and the time to the second fill the first 19 characters, so a
    // fraction or offset starts here.
    std::size_t pos = 19;
    std::int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits beyond nanoseconds are dropped, not rounded.
            if (count < 9) {
                fraction = fraction * 10 + (text[pos] - '0');
            }
            ++pos;
            ++count;
        }
        // A point with no digit after it is refused.
        if (count == 0) {
            return std::unexpected(invalid(text));
        }
        // Scales a short fraction up to nanoseconds: ".5" is read as 5 with a count of 1, and
        // eight rounds make it 500'000'000.
        for (; count < 9; ++count) {
            fraction *= 10;
        }
    }
    std::chrono::minutes offset{0};
    // Both branches compare against the full length, which refuses trailing text and keeps the
    // lookups at `pos` and `pos + 3` inside the text.
    if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        // UTC
    } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
        const auto offset_hours = date_time_fields::digits(text, pos + 1, 2);
        const auto offset_minutes = date_time_fields::digits(text, pos + 4, 2);
        if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) {
            return std::unexpected(invalid(text));
        }
        offset = std::chrono::hours(*offset_hours) + std::chrono::minutes(*offset_minutes);
        if (text[pos] == '-') {
            offset = -offset;
        }
    } else {
        return std::unexpected(invalid(text));
    }
    const auto time = date_time_fields::instant(*fields, fraction);
    if (!time) {
        return std::unexpected(invalid(text));
    }
    // The text holds local time, so the offset is taken away: 12:00 at "+02:00" is 10:00 UTC, and
    // 12:00 at "-02:00" is 14:00 UTC.
    return *time - offset;
}

json_support::Json to_json(DateTime time) { return json_support::Json(serialize(time)); }

DateTime read_time(const json_support::Json& json) {
    auto time = deserialize(json_support::read_string(json));
    if (!time) {
        throw json_support::ReadError(time.error());
    }
    return *time;
}

}  // namespace dorvane::catalog::backward_compatibility::versions::rfc3339
