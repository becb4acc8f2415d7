// The point-in-time recovery options of `restore`: where recovery stops
// (`PitrTarget`, at most one target) and how it stops (`PitrSettings`), the server
// settings they stand for, and the reading of a target time.
//
// Every value handed out here is raw: the configuration writer quotes it for the
// server's configuration syntax, once.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dorvane::subcommands::restore::pitr_utils {

enum class InclusiveSwitch { On, Off };

// A UTC instant to the nanosecond, as the catalog keeps times.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct PitrTarget {
    bool immediate = false;                  // --immediate
    std::optional<std::string> target_name;  // --target-name
    std::optional<std::string> target_time;  // --target-time, kept as typed
    std::optional<std::string> target_xid;   // --target-xid, kept as typed
    std::optional<std::string> target_lsn;   // --target-lsn, an LSN or "latest", kept as typed

    // The one setting of the chosen target, or none. A `--target-lsn` that does not
    // read as a log position ("latest" in any letter case) gives none; a target time
    // is given its zone (`zoned_target_time`).
    [[nodiscard]] std::optional<std::pair<std::string, std::string>> recovery_parameter() const;
    // Whether any of the five target options was given.
    [[nodiscard]] bool any() const;
};

struct PitrSettings {
    std::optional<InclusiveSwitch> inclusive;  // --inclusive
    std::optional<std::string> timeline;       // --timeline, kept as typed
    std::optional<std::string> action;         // --action, kept as typed

    // The companion settings of the target: "recovery_target_inclusive" (only with a
    // time, transaction or log-position target), "recovery_target_timeline" and
    // "recovery_target_action"; none instead of an empty map.
    [[nodiscard]] std::optional<std::map<std::string, std::string>> setting_options(const PitrTarget& target) const;
};

// Whether `text` is the word "latest" in any letter case.
[[nodiscard]] bool is_latest(std::string_view text);

// Why a `--target-time` text names no single instant.
struct UnreadTime {
    enum class Reason {
        Malformed,  // in none of the forms below, or no such date
        Skipped,    // a local time the zone's clocks jump over (a daylight-saving gap)
        Repeated,   // a local time the zone's clocks show twice (a fold)
    };
    Reason reason = Reason::Malformed;
    // The zone's UTC offsets, in seconds, before and after the change (Skipped,
    // Repeated); for Repeated the first is the earlier instant's.
    long earlier_offset = 0;
    long later_offset = 0;
};

// The instant a `--target-time` text names, read by the first form that takes it:
//   "YYYY-MM-DD HH:MM:SS[.f]" and a UTC offset "+HH", "+HHMM" or "+HH:MM";
//   an RFC 3339 date-time ("T", "t" or a blank between date and time; "Z" or an offset);
//   an RFC 2822 date-time ("Tue, 5 Mar 2024 10:00:00 +0300");
//   "YYYY-MM-DD HH:MM:SS[.f]" without offset, a time of the local zone.
// A local time that the zone skips or passes twice names no single instant.
[[nodiscard]] std::expected<Instant, UnreadTime> read_target_time(std::string_view text);
// The same, without the reason.
[[nodiscard]] std::optional<Instant> parse_target_time(std::string_view text);

// The name of the zone local times are read in: TZ when it is set, else the zone
// "/etc/localtime" links to, else "localtime".
[[nodiscard]] std::string local_zone_name();

// A UTC offset as the server reads it after a time: "+09", "-05", "+05:30", and
// "+00:19:32" for an offset in seconds.
[[nodiscard]] std::string offset_text(long offset);

// Why a `--target-xid` text is no transaction the server can stop at, or nothing when
// it is one: decimal digits without sign or leading zero (the server reads "010" as
// octal), at most 2^64-1 (an epoch-qualified number), whose transaction id (the low
// 32 bits) is a normal one, 3 or more: the ids below are never those of a change.
enum class XidRefusal { Empty, NotDecimal, OutOfRange, NotNormal };
[[nodiscard]] std::optional<XidRefusal> check_target_xid(std::string_view text);

// The value of "recovery_target_time" for a `--target-time` text: a time given with
// its zone as typed; a local time followed by the local zone's offset at that instant
// ("2026-12-17 08:00:00-05"), so that the server, whatever its own `timezone`, stops
// at the instant this program read. A text that names no instant is kept as typed.
[[nodiscard]] std::string zoned_target_time(std::string_view text);

// The instant in UTC: "2026-12-17 13:00:00 UTC", the fraction of the second shown as
// by `local_time_text`.
[[nodiscard]] std::string utc_time_text(Instant instant);

// The instant in the local zone: "2024-03-05 10:00:00 +03:00", the seconds followed by
// ".fff", ".ffffff" or ".fffffffff" when they have a fraction (the fewest digits that
// show it exactly).
[[nodiscard]] std::string local_time_text(Instant instant);

}  // namespace dorvane::subcommands::restore::pitr_utils
