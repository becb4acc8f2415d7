/*
 * Turns the recovery target a user typed into server settings, and converts target times between
 * text and instants. A time text goes through with_offset, rfc3339 and rfc2822, which need a zone
 * in the text, and then through local, which works the zone out from the process's time zone. Each
 * of them walks the text with a Cursor, fills a Fields, checks it with valid and only then
 * computes the instant. PitrTarget and PitrSettings supply the settings, and zoned_target_time
 * reuses the same readers to decide whether a time still needs an offset. The remaining functions
 * check transaction ids and write times and offsets as text.
 */
#include "subcommands/restore/pitr_utils.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "nxdx/pure/page.hpp"

namespace dorvane::subcommands::restore::pitr_utils {

namespace {

namespace chr = std::chrono;

// The name of the chosen target's setting, judged by which option is present only.
std::optional<std::string> target_setting_name(const PitrTarget& target) {
    // The tests run in the same order as in PitrTarget::recovery_parameter, so both choose the
    // same target when several are present. Unlike that method, this one does not parse the LSN.
    if (target.immediate) {
        return "recovery_target";
    }
    if (target.target_name) {
        return "recovery_target_name";
    }
    if (target.target_time) {
        return "recovery_target_time";
    }
    if (target.target_xid) {
        return "recovery_target_xid";
    }
    if (target.target_lsn) {
        return "recovery_target_lsn";
    }
    return std::nullopt;
}

// A broken-down time as typed, before any zone is applied.
struct Fields {
    // Month and day start at 0, which is no calendar date, so fields that were never filled in
    // fail valid. rfc2822 also uses month 0 to mean that no month name matched.
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t nanos = 0;
};

// A left-to-right reader of one time text; each `take` either consumes what it asks
// for or leaves the position where it was.
class Cursor {
public:
    // Keeps a view only, so the text must outlive the cursor. Copying a cursor is cheap and gives
    // a way to look ahead and then give up.
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
    [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }

    bool take(char c) {
        // peek gives '\0' at the end, so the at_end test keeps a request for '\0' from matching
        // there and moving past the text.
        if (peek() != c || at_end()) {
            return false;
        }
        ++pos_;
        return true;
    }
    bool take_any_of(std::string_view set, char& out) {
        if (at_end() || set.find(peek()) == std::string_view::npos) {
            return false;
        }
        out = text_[pos_++];
        return true;
    }
    // Exactly `min`..`max` decimal digits.
    bool take_number(std::size_t min, std::size_t max, int& out) {
        // Reads greedily but stops at max, leaving further digits for the next take. With 4 and 4,
        // "20245-" gives 2024 and the "5" then makes the expected "-" fail. The callers ask for 4
        // digits at most, so the int cannot overflow. On failure neither the position nor out
        // changes.
        std::size_t n = 0;
        int value = 0;
        while (n < max && pos_ + n < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + n]))) {
            value = value * 10 + (text_[pos_ + n] - '0');
            ++n;
        }
        if (n < min) {
            return false;
        }
        pos_ += n;
        out = value;
        return true;
    }
    // "." and at least one digit; digits past the ninth are read and dropped.
    bool take_fraction(std::int64_t& nanos) {
        if (peek() != '.') {
            // With no "." this succeeds and leaves nanos as it was, so callers can chain it
            // without a separate test.
            return true;  // optional
        }
        std::size_t p = pos_ + 1;
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p]))) {
            // Stopping at nine digits truncates to whole nanoseconds and keeps a long fraction
            // from overflowing value.
            if (digits < 9) {
                value = value * 10 + (text_[p] - '0');
            }
            ++digits;
            ++p;
        }
        if (digits == 0) {
            return false;
        }
        // Scales a short fraction up to nanoseconds: ".25" has value 25 and two digits, so seven
        // multiplications give 250000000.
        for (std::size_t k = digits; k < 9; ++k) {
            value *= 10;
        }
        nanos = value;
        pos_ = p;
        return true;
    }
    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) {
            ++pos_;
        }
    }
    // Takes the longest run of letters; out is left alone when there is none.
    bool take_word(std::string& out) {
        std::size_t p = pos_;
        while (p < text_.size() && std::isalpha(static_cast<unsigned char>(text_[p]))) {
            ++p;
        }
        if (p == pos_) {
            return false;
        }
        out.assign(text_.substr(pos_, p - pos_));
        pos_ = p;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Needs exactly "YYYY-MM-DD" with leading zeros. A failure may leave the cursor partway through
// and the year already set, so callers give up on the text instead of trying something else with
// the same cursor. Ranges are left to valid.
bool read_date(Cursor& c, Fields& f) {
    int month = 0;
    int day = 0;
    if (!c.take_number(4, 4, f.year) || !c.take('-') || !c.take_number(2, 2, month) || !c.take('-') ||
        !c.take_number(2, 2, day)) {
        return false;
    }
    f.month = static_cast<unsigned>(month);
    f.day = static_cast<unsigned>(day);
    return true;
}

// Seconds are required here and the fraction is optional. rfc2822 reads its clock itself because
// it lets the seconds be left out.
bool read_clock(Cursor& c, Fields& f) {
    return c.take_number(2, 2, f.hour) && c.take(':') && c.take_number(2, 2, f.minute) && c.take(':') &&
           c.take_number(2, 2, f.second) && c.take_fraction(f.nanos);
}

// Must pass before utc_seconds is used, as converting a date that does not exist gives no
// meaningful day. It refuses 30 February, hour 24 and the leap second 60.
bool valid(const Fields& f) {
    const chr::year_month_day date{chr::year{f.year}, chr::month{f.month}, chr::day{f.day}};
    return date.ok() && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 &&
           f.second <= 59;
}

// The fields read as a UTC time, in seconds since the epoch.
std::int64_t utc_seconds(const Fields& f) {
    const chr::sys_days days{chr::year_month_day{chr::year{f.year}, chr::month{f.month}, chr::day{f.day}}};
    // The day count is widened before the multiplication, since a 32-bit product would overflow
    // for dates in 2038 and later. 1970-01-02 00:00:01 gives 1 * 86400 + 1 = 86401.
    return std::int64_t{days.time_since_epoch().count()} * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

Instant instant_of(std::int64_t seconds, std::int64_t nanos) {
    return Instant{chr::seconds{seconds} + chr::nanoseconds{nanos}};
}

// A UTC offset in seconds: a sign, two-digit hours, then two-digit minutes when
// `minutes` says so, optionally after a colon when `colon` allows it.
enum class Minutes { Optional, Required };
// On success, seconds is positive east of UTC, so callers subtract it from the fields read as UTC.
// A failure may leave the cursor past the sign and hours.
bool read_offset(Cursor& c, Minutes minutes, bool colon_required, int& seconds) {
    char sign = 0;
    int hours = 0;
    if (!c.take_any_of("+-", sign) || !c.take_number(2, 2, hours) || hours > 23) {
        return false;
    }
    int mins = 0;
    const bool had_colon = c.take(':');
    if (colon_required && !had_colon) {
        return false;
    }
    // Minutes may be missing only if they are optional and no colon promised them: "+03" passes,
    // "+03:" does not. For "+053" the lone "3" stays unread, and the caller's at_end test then
    // refuses the text.
    if (!c.take_number(2, 2, mins)) {
        if (had_colon || minutes == Minutes::Required) {
            return false;
        }
        mins = 0;
    }
    if (mins > 59) {
        return false;
    }
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800 and "-03:30" gives -12600.
    seconds = (hours * 3600 + mins * 60) * (sign == '-' ? -1 : 1);
    return true;
}

// "YYYY-MM-DD HH:MM:SS[.f]" and an offset "+HH", "+HHMM" or "+HH:MM".
std::optional<Instant> with_offset(std::string_view text) {
    Cursor c(text);
    Fields f;
    int offset = 0;
    // The offset must follow the clock directly, with no blank. at_end refuses trailing text, and
    // valid runs last, once all the fields are filled.
    if (!read_date(c, f) || !c.take(' ') || !read_clock(c, f) || !read_offset(c, Minutes::Optional, false, offset) ||
        !c.at_end() || !valid(f)) {
        return std::nullopt;
    }
    // "2024-03-05 10:00:00+03" becomes 07:00:00 UTC, as 10800 seconds are taken off.
    return instant_of(utc_seconds(f) - offset, f.nanos);
}

// Differs from with_offset in accepting "T" or "t" between date and clock, and in needing either
// "Z" or an offset with both colon and minutes, as in "2024-03-05T10:00:00+03:00".
std::optional<Instant> rfc3339(std::string_view text) {
    Cursor c(text);
    Fields f;
    char separator = 0;
    if (!read_date(c, f) || !c.take_any_of("Tt ", separator) || !read_clock(c, f)) {
        return std::nullopt;
    }
    int offset = 0;
    char zulu = 0;
    // A failed take_any_of does not move the cursor, so read_offset starts at the same character.
    // After "Z" the offset stays 0.
    if (!c.take_any_of("Zz", zulu) && !read_offset(c, Minutes::Required, true, offset)) {
        return std::nullopt;
    }
    if (!c.at_end() || !valid(f)) {
        return std::nullopt;
    }
    return instant_of(utc_seconds(f) - offset, f.nanos);
}

std::string lower(std::string text) {
    for (char& ch : text) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

// "[Tue,] 5 Mar 2024 10:00[:00] +0300" (or a zone name of the RFC: UT, GMT, Z, EST...).
std::optional<Instant> rfc2822(std::string_view text) {
    static constexpr std::array<std::string_view, 12> k_months{"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
    static constexpr std::array<std::string_view, 7> k_weekdays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    Cursor c(text);
    Fields f;
    c.skip_blanks();
    std::optional<unsigned> weekday;
    {
        // The weekday is optional, so it is read on a copy. If the text does not start with a
        // letter, c has not moved and the day number is read next. A leading word must be a
        // weekday followed by a comma, or the whole text is refused.
        Cursor probe = c;
        std::string word;
        if (probe.take_word(word)) {
            const std::string name = lower(word);
            for (unsigned i = 0; i < k_weekdays.size(); ++i) {
                if (name == k_weekdays[i]) {
                    weekday = i;
                }
            }
            probe.skip_blanks();
            if (!weekday || !probe.take(',')) {
                return std::nullopt;
            }
            // Commits what the copy has consumed.
            c = probe;
            c.skip_blanks();
        }
    }
    int day = 0;
    std::string month_name;
    // The day may have one digit or two, unlike in the other formats.
    if (!c.take_number(1, 2, day)) {
        return std::nullopt;
    }
    c.skip_blanks();
    if (!c.take_word(month_name)) {
        return std::nullopt;
    }
    const std::string month = lower(month_name);
    for (unsigned i = 0; i < k_months.size(); ++i) {
        if (month == k_months[i]) {
            f.month = i + 1;
        }
    }
    c.skip_blanks();
    // Month 0 means the word matched no name in k_months.
    if (f.month == 0 || !c.take_number(4, 4, f.year)) {
        return std::nullopt;
    }
    f.day = static_cast<unsigned>(day);
    c.skip_blanks();
    if (!c.take_number(2, 2, f.hour) || !c.take(':') || !c.take_number(2, 2, f.minute)) {
        return std::nullopt;
    }
    // Seconds may be left out, but a colon after the minutes must be followed by two digits.
    // Without them, f.second keeps its initial 0.
    if (c.take(':') && !c.take_number(2, 2, f.second)) {
        return std::nullopt;
    }
    c.skip_blanks();
    int offset = 0;
    // A sign starts a numeric zone, which here is always four digits without a colon; anything
    // else has to be a zone name.
    if (c.peek() == '+' || c.peek() == '-') {
        char sign = 0;
        int hours = 0;
        int mins = 0;
        if (!c.take_any_of("+-", sign) || !c.take_number(2, 2, hours) || !c.take_number(2, 2, mins) || mins > 59) {
            return std::nullopt;
        }
        // "+0300" gives 10800 and "-0330" gives -12600.
        offset = (hours * 3600 + mins * 60) * (sign == '-' ? -1 : 1);
    } else {
        // Whole hours east of UTC. Daylight time has names of its own, so no calendar rule is
        // needed: 10:00 EST is -5 hours, which makes it 15:00 UTC.
        static const std::array<std::pair<std::string_view, int>, 11> k_zones{{{"ut", 0},
                                                                                {"gmt", 0},
                                                                                {"z", 0},
                                                                                {"est", -5},
                                                                                {"edt", -4},
                                                                                {"cst", -6},
                                                                                {"cdt", -5},
                                                                                {"mst", -7},
                                                                                {"mdt", -6},
                                                                                {"pst", -8},
                                                                                {"pdt", -7}}};
        std::string zone;
        if (!c.take_word(zone)) {
            return std::nullopt;
        }
        const std::string name = lower(zone);
        bool known = false;
        for (const auto& [zone_name, hours] : k_zones) {
            if (name == zone_name) {
                offset = hours * 3600;
                known = true;
            }
        }
        if (!known) {
            return std::nullopt;
        }
    }
    c.skip_blanks();
    if (!c.at_end() || !valid(f)) {
        return std::nullopt;
    }
    // A weekday that was given has to agree with the date. Both numberings start with Sunday as 0,
    // so "Tue, 5 Mar 2024" compares 2 with 2, while "Mon, 5 Mar 2024" is refused. This comes after
    // valid because the weekday can be computed only for a real date.
    if (weekday) {
        const chr::weekday actual{chr::sys_days{chr::year_month_day{chr::year{f.year}, chr::month{f.month},
                                                                    chr::day{f.day}}}};
        if (actual.c_encoding() != *weekday) {
            return std::nullopt;
        }
    }
    // This format has no fraction, so the nanoseconds are 0.
    return instant_of(utc_seconds(f) - offset, 0);
}

// The zone's offset from UTC at an instant, in seconds.
std::optional<long> local_offset(std::int64_t seconds) {
    // localtime_r applies the process's zone with the daylight rule in force at that instant, so
    // the result can differ between two instants. It is positive east of UTC. Nothing is returned
    // when the time cannot be broken down.
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
    return tm.tm_gmtoff;
}

// The fraction of a second: nothing, or ".fff", ".ffffff" or ".fffffffff", the fewest
// digits that show it exactly.
std::string fraction_text(std::int64_t nanos) {
    // Digits come in groups of three: 250000000 gives ".250", 120000 gives ".000120" and 1500
    // gives ".000001500".
    if (nanos == 0) {
        return {};
    }
    if (nanos % 1000000 == 0) {
        return fmt::format(".{:03}", nanos / 1000000);
    }
    if (nanos % 1000 == 0) {
        return fmt::format(".{:06}", nanos / 1000);
    }
    return fmt::format(".{:09}", nanos);
}

// A local time with no offset: the one instant of the local zone that shows these
// fields, tried with the zone's offsets around that time.
std::expected<Instant, UnreadTime> local(std::string_view text) {
    Cursor c(text);
    Fields f;
    // Accepts only the exact form without a zone; any text left after the clock makes it unread.
    if (!read_date(c, f) || !c.take(' ') || !read_clock(c, f) || !c.at_end() || !valid(f)) {
        return std::unexpected(UnreadTime{});
    }
    // The fields taken as if they were UTC. The true instant is this value minus the zone's
    // offset, which itself depends on the instant, so candidates are tried below.
    const std::int64_t as_utc = utc_seconds(f);
    std::set<std::int64_t> matches;
    // Looking a day to each side finds the offsets on both sides of a nearby clock change, as
    // zones lie less than a day from UTC. Away from a change all three probes give the same
    // candidate, and the set keeps it once.
    for (const std::int64_t probe : {as_utc - 86400, as_utc, as_utc + 86400}) {
        const auto offset = local_offset(probe);
        if (!offset) {
            continue;
        }
        const std::int64_t candidate = as_utc - *offset;
        const auto t = static_cast<std::time_t>(candidate);
        std::tm tm{};
        if (::localtime_r(&t, &tm) == nullptr) {
            continue;
        }
        // A candidate counts only if the zone really shows the typed fields at that instant. This
        // drops an offset that was not in force then.
        if (tm.tm_year + 1900 == f.year && static_cast<unsigned>(tm.tm_mon + 1) == f.month &&
            static_cast<unsigned>(tm.tm_mday) == f.day && tm.tm_hour == f.hour && tm.tm_min == f.minute &&
            tm.tm_sec == f.second) {
            matches.insert(candidate);
        }
    }
    if (matches.size() == 1) {
        return instant_of(*matches.begin(), f.nanos);
    }
    // When clocks go back from +02 to +01 at 03:00, 02:30 is shown at both 00:30 and 01:30 UTC.
    // Subtracting each instant from as_utc gives the offsets back, 7200 for the earlier and 3600
    // for the later.
    if (matches.size() == 2) {
        // Shown twice: the earlier instant is the one at the larger offset.
        return std::unexpected(UnreadTime{.reason = UnreadTime::Reason::Repeated,
                                          .earlier_offset = static_cast<long>(as_utc - *matches.begin()),
                                          .later_offset = static_cast<long>(as_utc - *matches.rbegin())});
    }
    // With no match, different offsets a day before and a day after mean the clocks jumped over
    // this time. When they go from +01 to +02 at 02:00, 02:30 is never shown: its candidates show
    // 01:30 and 03:30.
    const auto before = local_offset(as_utc - 86400);
    const auto after = local_offset(as_utc + 86400);
    if (!before || !after || *before == *after) {
        return std::unexpected(UnreadTime{});
    }
    return std::unexpected(
        UnreadTime{.reason = UnreadTime::Reason::Skipped, .earlier_offset = *before, .later_offset = *after});
}

}  // namespace

// Ignores case but trims nothing, so the word must be the entire text.
bool is_latest(std::string_view text) { return lower(std::string(text)) == "latest"; }

bool PitrTarget::any() const {
    // An LSN that does not parse still counts as a target here, although recovery_parameter then
    // returns nothing.
    return immediate || target_name || target_time || target_xid || target_lsn;
}

// Returns one setting at most, the first present in this order, and nothing when there is no
// target.
std::optional<std::pair<std::string, std::string>> PitrTarget::recovery_parameter() const {
    if (immediate) {
        return std::pair<std::string, std::string>{"recovery_target", "immediate"};
    }
    if (target_name) {
        return std::pair<std::string, std::string>{"recovery_target_name", *target_name};
    }
    if (target_time) {
        // A local time gets its offset appended, so its meaning does not depend on the zone of
        // whoever reads the setting.
        return std::pair<std::string, std::string>{"recovery_target_time", zoned_target_time(*target_time)};
    }
    if (target_xid) {
        return std::pair<std::string, std::string>{"recovery_target_xid", *target_xid};
    }
    // Parsing only checks the LSN; the text is passed on as it was typed.
    if (target_lsn && nxdx::pure::page::Lsn::parse(*target_lsn)) {
        return std::pair<std::string, std::string>{"recovery_target_lsn", *target_lsn};
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> PitrSettings::setting_options(const PitrTarget& target) const {
    std::map<std::string, std::string> settings;
    if (const auto name = target_setting_name(target)) {
        // Only targets by LSN, time or transaction id can stop just before or just after the
        // target. For the immediate and named ones, the inclusive switch is left out even if it
        // was given.
        const bool takes_inclusive = name->find("_lsn") != std::string::npos ||
                                     name->find("_time") != std::string::npos ||
                                     name->find("_xid") != std::string::npos;
        if (takes_inclusive && inclusive) {
            settings["recovery_target_inclusive"] = *inclusive == InclusiveSwitch::On ? "on" : "off";
        }
    }
    // Timeline and action are written whether or not a target was chosen.
    if (timeline) {
        settings["recovery_target_timeline"] = *timeline;
    }
    if (action) {
        settings["recovery_target_action"] = *action;
    }
    // No settings at all is reported as nullopt, so a returned map is never empty.
    if (settings.empty()) {
        return std::nullopt;
    }
    return settings;
}

// The three readers that need a zone come first, and local, which refuses one, comes last. The
// order also decides the error: a text that nothing can read gets the reason local found, such as
// a repeated or skipped local time.
std::expected<Instant, UnreadTime> read_target_time(std::string_view text) {
    if (auto instant = with_offset(text)) {
        return *instant;
    }
    if (auto instant = rfc3339(text)) {
        return *instant;
    }
    if (auto instant = rfc2822(text)) {
        return *instant;
    }
    return local(text);
}

std::optional<Instant> parse_target_time(std::string_view text) {
    auto read = read_target_time(text);
    // Drops the reason for a failure, for callers that need only the instant.
    return read ? std::optional<Instant>(*read) : std::nullopt;
}

std::string local_zone_name() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        // A leading ":" in TZ is a prefix and not part of the zone's name.
        return std::string(*tz == ':' ? tz + 1 : tz);
    }
    std::error_code ec;
    // With the error code given, a failed read yields an empty path instead of throwing, and the
    // search below then finds nothing.
    const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    const std::size_t at = target.find("zoneinfo/");
    if (!ec && at != std::string::npos) {
        // Skips the 9 characters of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Paris" gives
        // "Europe/Paris".
        return target.substr(at + 9);
    }
    return "localtime";
}

std::string offset_text(long offset) {
    // The sign is kept apart from the magnitude because an offset under an hour has 0 hours, which
    // could not carry it: -1800 becomes "-00:30".
    const long magnitude = offset < 0 ? -offset : offset;
    const char sign = offset < 0 ? '-' : '+';
    const long hours = magnitude / 3600;
    const long minutes = (magnitude % 3600) / 60;
    const long seconds = magnitude % 60;
    // Writes the shortest form that loses nothing: 3600 gives "+01", -12600 gives "-03:30" and 561
    // gives "+00:09:21".
    if (seconds != 0) {
        return fmt::format("{}{:02}:{:02}:{:02}", sign, hours, minutes, seconds);
    }
    if (minutes != 0) {
        return fmt::format("{}{:02}:{:02}", sign, hours, minutes);
    }
    return fmt::format("{}{:02}", sign, hours);
}

// Returns the reason for refusing the id, or nullopt when it can be used.
std::optional<XidRefusal> check_target_xid(std::string_view text) {
    if (text.empty()) {
        return XidRefusal::Empty;
    }
    // A leading zero is refused as a way of writing the number, so "007" is NotDecimal. A lone "0"
    // is well formed but names no normal transaction, so it gets the other reason.
    if (text.front() == '0' || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return text == "0" ? XidRefusal::NotNormal : XidRefusal::NotDecimal;
    }
    std::uint64_t value = 0;
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits are left by now, so this catches values that do not fit in 64 bits.
    if (code != std::errc() || end != text.data() + text.size()) {
        return XidRefusal::OutOfRange;
    }
    // The server compares only the low 32 bits with the transaction ids it replays.
    constexpr std::uint32_t k_first_normal_xid = 3;
    // The cast keeps the low 32 bits: 4294967298 is 2^32 + 2, leaves 2 and is refused, while
    // 4294967299 leaves 3 and passes.
    if (static_cast<std::uint32_t>(value) < k_first_normal_xid) {
        return XidRefusal::NotNormal;
    }
    return std::nullopt;
}

std::string zoned_target_time(std::string_view text) {
    // A text that already carries a zone is returned untouched, not rewritten in another format.
    if (with_offset(text) || rfc3339(text) || rfc2822(text)) {
        return std::string(text);
    }
    // A text that names no single local instant comes back unchanged, so this function reports no
    // error of its own.
    const auto instant = local(text);
    if (!instant) {
        return std::string(text);
    }
    // The offset is looked up at the instant itself, so summer and winter dates each get their
    // own. At +01, "2024-03-05 10:00:00" becomes "2024-03-05 10:00:00+01", which with_offset can
    // read.
    const auto offset = local_offset(chr::floor<chr::seconds>(*instant).time_since_epoch().count());
    if (!offset) {
        return std::string(text);
    }
    return std::string(text) + offset_text(*offset);
}

std::string utc_time_text(Instant instant) {
    // Rounding down, not towards zero, keeps the fraction non-negative before 1970: a quarter
    // second before the epoch is second -1 plus 750000000 ns, shown as 23:59:59.750.
    const auto seconds = chr::floor<chr::seconds>(instant);
    // The day is rounded down for the same reason, so the clock part stays between 00:00:00 and
    // 23:59:59.
    const chr::sys_days day = chr::floor<chr::days>(seconds);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss clock{seconds - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction_text((instant - seconds).count()));
}

std::string local_time_text(Instant instant) {
    const auto seconds = chr::floor<chr::seconds>(instant);
    const std::int64_t nanos = (instant - seconds).count();
    const auto t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The fraction is added by hand because std::tm holds whole seconds only.
    const std::string fraction = fraction_text(nanos);
    const long offset = tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    // The offset is written with hours and minutes even when the minutes are 0, so +01 appears as
    // "+01:00", unlike in offset_text.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, offset < 0 ? '-' : '+',
                       magnitude / 3600, (magnitude % 3600) / 60);
}

}  // namespace dorvane::subcommands::restore::pitr_utils
