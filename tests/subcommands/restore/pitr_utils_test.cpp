// The recovery options as server settings, and the reading of target times.
#include "subcommands/restore/pitr_utils.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "files/config/config.hpp"

namespace {

namespace pitr = dorvane::subcommands::restore::pitr_utils;
using dorvane::files::config::ConfigOptions;
using pitr::InclusiveSwitch;
using pitr::PitrSettings;
using pitr::PitrTarget;
using Map = std::map<std::string, std::string>;

// The pointer to member picks which field is set, so the helpers below differ only in that
// argument and leave the other fields empty.
PitrTarget with(std::optional<std::string> PitrTarget::*field, std::string value) {
    PitrTarget target;
    target.*field = std::move(value);
    return target;
}
PitrTarget lsn(std::string v) { return with(&PitrTarget::target_lsn, std::move(v)); }
PitrTarget name(std::string v) { return with(&PitrTarget::target_name, std::move(v)); }
PitrTarget time(std::string v) { return with(&PitrTarget::target_time, std::move(v)); }
PitrTarget xid(std::string v) { return with(&PitrTarget::target_xid, std::move(v)); }
// This field is a flag, not an optional text, so with() cannot set it.
PitrTarget immediate() {
    PitrTarget target;
    target.immediate = true;
    return target;
}

TEST(PitrSettingsTest, FromOptionsTable) {
    struct Case {
        const char* what;
        PitrTarget target;
        PitrSettings settings;
        Map expected;
    };
    // The settings are given as inclusive, timeline, action. The inclusive switch is passed on
    // only beside a target by LSN, time or transaction id: alone or with a name it is dropped.
    // "latest" as LSN, in any case of letters, produces no target setting, yet it still counts as
    // an LSN for the switch, so "LaTeSt" with Off leaves just the inclusive setting.
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"inclusive alone is dropped", {}, {InclusiveSwitch::On, {}, {}}, {}},
        {"latest gives no target", lsn("latest"), {}, {}},
        {"LaTeSt with inclusive off",
         lsn("LaTeSt"),
         {InclusiveSwitch::Off, {}, {}},
         {{"recovery_target_inclusive", "off"}}},
        {"lsn kept as typed",
         lsn("16/b374d848"),
         {InclusiveSwitch::Off, {}, {}},
         {{"recovery_target_lsn", "16/b374d848"}, {"recovery_target_inclusive", "off"}}},
        {"name drops inclusive",
         name("before_upgrade"),
         {InclusiveSwitch::On, {}, {}},
         {{"recovery_target_name", "before_upgrade"}}},
        {"immediate", immediate(), {}, {{"recovery_target", "immediate"}}},
        {"time with inclusive",
         time("2024-03-05 10:00:00+03"),
         {InclusiveSwitch::On, {}, {}},
         {{"recovery_target_time", "2024-03-05 10:00:00+03"}, {"recovery_target_inclusive", "on"}}},
        {"timeline alone", {}, {{}, "latest", {}}, {{"recovery_target_timeline", "latest"}}},
        {"xid with action",
         xid("742"),
         {{}, {}, "pause"},
         {{"recovery_target_xid", "742"}, {"recovery_target_action", "pause"}}},
        // Raw values: the writer quotes them, once.
        {"quote kept raw", name("bob's point"), {}, {{"recovery_target_name", "bob's point"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConfigOptions::from_pitr(c.target, c.settings).options(), c.expected);
        // Computes afresh from the inputs whether a setting is left besides the target: timeline
        // and action count by themselves, inclusive only with a target it can qualify. When none
        // is left, the result is nullopt and not an empty set.
        EXPECT_EQ(c.settings.setting_options(c.target).has_value(),
                  c.settings.timeline || c.settings.action ||
                      (c.settings.inclusive && (c.target.target_lsn || c.target.target_time || c.target.target_xid)));
    }
}

// Parses under a fixed zone; restores the caller's zone afterwards.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because a later setenv() may invalidate the pointer
        // that getenv() returns.
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
        }
    }
    void TearDown() override {
        // An unset TZ has to be unset again: an empty value is not the same and would select UTC
        // instead of the system's zone.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // setenv() only changes the environment; tzset() makes the C library take up the new zone.
    static void zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Stays nullopt when TZ was not set before the test.
    std::optional<std::string> saved_;
};

// Rounds towards the past, not towards zero, so half a second before 1970 gives -1 and the
// fraction left over is never negative.
std::int64_t unix_seconds(pitr::Instant instant) {
    return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

TEST_F(ZoneTest, TargetTimeForms) {
    // Matters only for the rows that name no zone; the others must give the same instant anywhere.
    zone("Europe/Berlin");
    // 2024-03-05 07:00:00 UTC.
    constexpr std::int64_t k_utc = 1709622000;
    struct Case {
        const char* text;
        // nullopt means that the text must be refused.
        std::optional<std::int64_t> seconds;
        std::int64_t nanos = 0;
    };
    // 10:00 at +03, 07:00 at UTC and 08:00 in Berlin are one instant, whichever form is used.
    // Refused are a time without seconds, a day-first date, a day that does not exist, a weekday
    // that contradicts the date, and text after a valid time. Near the clock changes only local
    // times that occur exactly once are taken.
    const Case cases[] = {
        {"2024-03-05 10:00:00+03", k_utc},
        {"2024-03-05 10:00:00+0300", k_utc},
        {"2024-03-05 10:00:00.5+03:00", k_utc, 500000000},
        {"2024-03-05T07:00:00Z", k_utc},
        {"2024-03-05T10:00:00.123456789+03:00", k_utc, 123456789},
        {"Tue, 5 Mar 2024 10:00:00 +0300", k_utc},
        {"5 Mar 2024 07:00:00 GMT", k_utc},
        {"2024-03-05 08:00:00", k_utc},  // local: Berlin is UTC+1 in March
        {"2024-03-05 10:00", std::nullopt},
        {"05.03.2024 10:00:00", std::nullopt},
        {"Mon, 5 Mar 2024 10:00:00 +0300", std::nullopt},  // wrong weekday
        {"2024-02-30 10:00:00+03", std::nullopt},
        {"2024-03-05 10:00:00+03 trailing", std::nullopt},
        {"2024-03-31 02:30:00", std::nullopt},  // skipped by the spring change
        {"2024-10-27 02:30:00", std::nullopt},  // shown twice in the autumn
        {"2024-10-27 03:30:00", 1729996200},  // 02:30 UTC, after the change
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = pitr::parse_target_time(c.text);
        // Must stop the test on a mismatch, since *c.seconds below is valid only when both sides
        // hold a value.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
        if (parsed) {
            EXPECT_EQ(unix_seconds(*parsed), *c.seconds);
            // What remains after whole seconds are taken off is the fraction, counted in
            // nanoseconds: ".5" leaves 500000000.
            EXPECT_EQ((*parsed - std::chrono::floor<std::chrono::seconds>(*parsed)).count(), c.nanos);
        }
    }
}

// A local time the zone's clocks jump over or show twice names no instant: the
// refusal says which, with the zone's offsets on either side of the change.
TEST_F(ZoneTest, SkippedAndRepeatedLocalTimesAreToldApart) {
    using Reason = pitr::UnreadTime::Reason;
    struct Case {
        const char* zone;
        const char* text;
        Reason reason;
        // The offsets before and after the clock change, in that order in time, not by size. A
        // malformed text has no change to report and leaves both at zero, printed as "+00".
        const char* earlier;
        const char* later;
    };
    // In New York the clocks went from 02:00 to 03:00 on 10 March 2024, so 02:30 was skipped. The
    // Berlin rows take the first skipped second and the last repeated one. Lord Howe moves by half
    // an hour, from 02:00 back to 01:30, so 01:45 occurs twice, thirty minutes apart, and one
    // offset needs minutes. 31 November is a bad date, not a repeated time, although its clock
    // time looks like the row above it.
    const Case cases[] = {
        {"America/New_York", "2024-03-10 02:30:00", Reason::Skipped, "-05", "-04"},
        {"America/New_York", "2024-11-03 01:30:00.5", Reason::Repeated, "-04", "-05"},
        {"Europe/Berlin", "2024-03-31 02:00:00", Reason::Skipped, "+01", "+02"},
        {"Europe/Berlin", "2024-10-27 02:59:59", Reason::Repeated, "+02", "+01"},
        {"Australia/Lord_Howe", "2024-04-07 01:45:00", Reason::Repeated, "+11", "+10:30"},
        {"America/New_York", "2024-11-31 01:30:00", Reason::Malformed, "+00", "+00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        // Has to come before the read, which interprets the text in the zone that is current at
        // that moment.
        zone(c.zone);
        const auto read = pitr::read_target_time(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().reason, c.reason);
        EXPECT_EQ(pitr::offset_text(read.error().earlier_offset), c.earlier);
        EXPECT_EQ(pitr::offset_text(read.error().later_offset), c.later);
        EXPECT_EQ(pitr::local_zone_name(), c.zone);
        if (c.reason == Reason::Repeated) {
            // Each offset the refusal offers names one of the two instants, an hour apart.
            const auto first = pitr::read_target_time(std::string(c.text) + c.earlier);
            const auto second = pitr::read_target_time(std::string(c.text) + c.later);
            ASSERT_TRUE(first && second);
            // The offset before the change gives the earlier instant: 01:30:00.5 at -04 is
            // 05:30:00.5 UTC, and at -05 it is 06:30:00.5 UTC.
            EXPECT_LT(*first, *second);
        }
    }
}

TEST(TargetXid, OnlyTransactionsTheServerCanStopAt) {
    using pitr::XidRefusal;
    struct Case {
        const char* text;
        // nullopt means that the id is accepted.
        std::optional<XidRefusal> refusal;
    };
    // The low 32 bits are the transaction id proper, and ids below 3 are reserved by the server.
    // 4294967298 is 2^32 + 2, so it is refused like plain 2, while the largest 64-bit number has
    // 4294967295 in its low half and passes. One more no longer fits in 64 bits. A lone "0" is
    // decimal and fails only as a reserved id, unlike "0742" with its leading zero.
    const Case cases[] = {
        {"742", std::nullopt},
        {"3", std::nullopt},
        {"4294967295", std::nullopt},
        {"18446744073709551615", std::nullopt},  // epoch-qualified, the largest
        {"", XidRefusal::Empty},
        {"abc", XidRefusal::NotDecimal},
        {"-1", XidRefusal::NotDecimal},
        {"+742", XidRefusal::NotDecimal},
        {"12x", XidRefusal::NotDecimal},
        {" 742", XidRefusal::NotDecimal},
        {"0x2e6", XidRefusal::NotDecimal},
        {"0742", XidRefusal::NotDecimal},  // the server would read it as octal
        {"18446744073709551616", XidRefusal::OutOfRange},
        {"0", XidRefusal::NotNormal},
        {"2", XidRefusal::NotNormal},
        {"4294967298", XidRefusal::NotNormal},  // epoch 1, transaction id 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pitr::check_target_xid(c.text), c.refusal);
    }
}

// The server reads "recovery_target_time" in its own zone unless the text names one:
// a local time goes out with the offset of the zone it was read in, at that instant.
TEST_F(ZoneTest, TargetTimeIsWrittenWithTheZoneItWasReadIn) {
    struct Case {
        const char* zone;
        const char* typed;
        const char* written;
        // False where the written text cannot be parsed again here, which skips the round trip
        // below.
        bool read_back = true;
    };
    // The offset is the one in force at the typed date, not today's: New York gives -05 in
    // December and -04 in July. Minutes and seconds of an offset are written only when they are
    // not zero, and the fraction keeps the digits as typed.
    const Case cases[] = {
        {"America/New_York", "2026-12-17 08:00:00", "2026-12-17 08:00:00-05"},
        {"America/New_York", "2026-07-17 08:00:00.25", "2026-07-17 08:00:00.25-04"},  // summer time
        {"Asia/Tokyo", "2026-12-17 08:00:00", "2026-12-17 08:00:00+09"},
        {"Asia/Kolkata", "2026-12-17 08:00:00", "2026-12-17 08:00:00+05:30"},
        {"Asia/Kathmandu", "2026-12-17 08:00:00.123456", "2026-12-17 08:00:00.123456+05:45"},
        {"UTC", "2026-12-17 08:00:00", "2026-12-17 08:00:00+00"},
        // An offset in seconds, as the server takes it (this program reads offsets in minutes).
        {"Africa/Monrovia", "1950-01-01 12:00:00", "1950-01-01 12:00:00-00:44:30", false},
        // A zone typed is the zone meant: written as given, in every form.
        {"Asia/Tokyo", "2026-12-17 08:00:00+03", "2026-12-17 08:00:00+03"},
        {"Asia/Tokyo", "2026-12-17 08:00:00-05:30", "2026-12-17 08:00:00-05:30"},
        {"Asia/Tokyo", "2026-12-17T08:00:00Z", "2026-12-17T08:00:00Z"},
        {"Asia/Tokyo", "Thu, 17 Dec 2026 08:00:00 +0000", "Thu, 17 Dec 2026 08:00:00 +0000"},
        // Names no instant: refused before anything is written, kept as typed here.
        {"Europe/Berlin", "2024-03-31 02:30:00", "2024-03-31 02:30:00"},
        {"Europe/Berlin", "yesterday", "yesterday"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.typed);
        zone(c.zone);
        EXPECT_EQ(pitr::zoned_target_time(c.typed), c.written);
        // The same conversion has to happen on the way into the server settings, not only when
        // zoned_target_time() is called directly.
        EXPECT_EQ(ConfigOptions::from_pitr(time(c.typed), {}).options(), (Map{{"recovery_target_time", c.written}}));
        // The text written names the instant that was read.
        if (const auto read = pitr::parse_target_time(c.typed); read && c.read_back) {
            // No row uses this zone. If the written text lacked its offset, it would now be read
            // as Chatham time and give another instant, so equality shows that the text stands on
            // its own.
            zone("Pacific/Chatham");
            EXPECT_EQ(pitr::parse_target_time(c.written), read);
        }
    }
}

TEST_F(ZoneTest, UtcTimeText) {
    // A zone nine hours from UTC exposes any use of local time, which would show 16:00 here
    // instead of 07:00.
    zone("Asia/Tokyo");
    const pitr::Instant base{std::chrono::seconds(1709622000)};
    EXPECT_EQ(pitr::utc_time_text(base), "2024-03-05 07:00:00 UTC");
    // A fraction is written only when there is one, and zeros inside its group of digits stay: 120
    // microseconds give ".000120".
    EXPECT_EQ(pitr::utc_time_text(base + std::chrono::microseconds(120)), "2024-03-05 07:00:00.000120 UTC");
    // One second before the epoch must roll back to the previous day and year.
    EXPECT_EQ(pitr::utc_time_text(pitr::Instant{} - std::chrono::seconds(1)), "1969-12-31 23:59:59 UTC");
}

TEST_F(ZoneTest, LocalTimeText) {
    zone("Asia/Kolkata");
    const pitr::Instant base{std::chrono::seconds(1709622000)};
    // 07:00 UTC plus 5:30 is 12:30. The offset always carries its minutes here, as in "-05:00"
    // below, unlike offset_text(), which gives "-05".
    EXPECT_EQ(pitr::local_time_text(base), "2024-03-05 12:30:00 +05:30");
    // The fraction takes three, six or nine digits, the fewest that lose nothing: 250 ms needs
    // three, 7 microseconds six, and one nanosecond all nine.
    EXPECT_EQ(pitr::local_time_text(base + std::chrono::milliseconds(250)), "2024-03-05 12:30:00.250 +05:30");
    EXPECT_EQ(pitr::local_time_text(base + std::chrono::microseconds(7)), "2024-03-05 12:30:00.000007 +05:30");
    EXPECT_EQ(pitr::local_time_text(base + std::chrono::nanoseconds(1)), "2024-03-05 12:30:00.000000001 +05:30");
    // The zone is looked up at each call, so the same instant now reads 02:00 at -05:00.
    zone("America/New_York");
    EXPECT_EQ(pitr::local_time_text(base), "2024-03-05 02:00:00 -05:00");
}

}  // namespace
