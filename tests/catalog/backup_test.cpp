/*
 * Checks how a backup record and its parts turn into text, JSON and bytes, and how they are read
 * back. The expected strings are exact, so a renamed key or a moved field fails here. A record
 * begins with Backup::start, is filled by setters and closed by finish; full_record supplies the
 * filled case to the golden and round-trip tests. The readers accept more forms than the writers
 * produce, such as arrays in place of objects, and throw ReadError on what does not fit.
 */
#include "catalog/backup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "catalog/json_support.hpp"
#include "tolmen/tolmen.hpp"

namespace {

using namespace dorvane::catalog;
using namespace dorvane::catalog::backup;
using dorvane::catalog::json_support::Json;
using dorvane::catalog::json_support::ReadError;
using nxdx::pure::page::Lsn;
namespace versions = dorvane::catalog::backward_compatibility::versions;
namespace ts = dorvane::tablespaces;

// Adds durations to the day count since 1970, so earlier dates give negative values. Nothing is
// checked: an hour above 23 runs on into the next day instead of failing, so callers must pass
// real dates.
DateTime at(int year, unsigned month, unsigned day, int h, int m, int s, long ns = 0) {
    return DateTime(std::chrono::sys_days(std::chrono::year(year) / month / day).time_since_epoch()) +
           std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) + std::chrono::nanoseconds(ns);
}

Json parse(const std::string& text) { return Json::parse(text); }

// The identifier is the start time in milliseconds since 1970, in base 36 without padding. 1295 is
// 35 * 36 + 35, hence ZZ, and 1296 is 36 * 36, hence 100.
TEST(Identifier, Base36OfTheStartTime) {
    struct Case {
        long long millis;
        const char* text;
    };
    for (const Case& c : {Case{0, "0"}, Case{35, "Z"}, Case{36, "10"}, Case{1295, "ZZ"}, Case{1296, "100"}}) {
        EXPECT_EQ(Base36Encoder::encode(DateTime(std::chrono::milliseconds(c.millis))).text(), c.text);
    }
    EXPECT_EQ(Base36Encoder::encode(at(2024, 1, 1, 0, 0, 0)).text(), "LQU5M2O0");
    // One second is 1000 ms, or 27 * 36 + 28, which is RS in base 36. Added to M2O0 it gives S,
    // then O + R = F with a carry, which turns the 2 into 3.
    EXPECT_EQ(Base36Encoder::encode(at(2024, 1, 1, 0, 0, 1)).text(), "LQU5M3FS");
    // Sub-millisecond parts are dropped, never rounded up.
    EXPECT_EQ(Base36Encoder::encode(DateTime(std::chrono::nanoseconds(35'999'999))).text(), "Z");
}

// An Identifier can be built from invalid text; is_valid is a separate call. A name that passes
// has no dot or slash, so joined to a directory it stays inside it.
TEST(Identifier, OnlyBase36NamesAreValid) {
    for (const char* ok : {"0", "LQU5M2O0", "ZZ"}) {
        EXPECT_TRUE(Identifier(ok).is_valid()) << ok;
    }
    for (const char* bad : {"", "..", "../x", "a", "LQU5/M2O0", "/etc", "LQU5M2O0 ", "Ü"}) {
        EXPECT_FALSE(Identifier(bad).is_valid()) << bad;
    }
}

TEST(Size, BinaryUnitsWithTwoDecimals) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is chosen from the exact byte count, before rounding. 1048575 is one byte short of
    // a MiB, so it stays in KiB, and its 1023.999 prints as 1024.00.
    for (const Case& c : {Case{0, "0B"}, Case{512, "512B"}, Case{1023, "1023B"}, Case{1024, "1.00KiB"},
                          Case{1536, "1.50KiB"}, Case{1048575, "1024.00KiB"}, Case{1048576, "1.00MiB"},
                          Case{16777216, "16.00MiB"}, Case{~0ULL, "16.00EiB"}}) {
        EXPECT_EQ(Size{c.bytes}.to_string(), c.text) << c.bytes;
    }
}

TEST(DateTimeText, WritesNineDigitsInUtcAndReadsBack) {
    const DateTime time = at(2024, 1, 2, 3, 4, 5, 500'000'000);
    EXPECT_EQ(datetime_with_utc::serialize(time), "2024-01-02 03:04:05.500000000 +00:00");
    EXPECT_EQ(datetime_with_utc::deserialize("2024-01-02 03:04:05.500000000 +00:00"), time);
    // This time lies 999999999 ns before 1970. The seconds must be rounded down to -1 to leave a
    // fraction of +1 ns; division towards zero would leave a negative fraction.
    EXPECT_EQ(datetime_with_utc::serialize(at(1969, 12, 31, 23, 59, 59, 1)), "1969-12-31 23:59:59.000000001 +00:00");

    // Text of the right shape with another offset or an impossible day gets the range message, and
    // February 30 is not carried over into March. Text of the wrong shape, such as ten fraction
    // digits, gets the format message below.
    EXPECT_EQ(datetime_with_utc::deserialize("2024-01-02 03:04:05.500000000 +03:00").error(),
              "Date-time \"2024-01-02 03:04:05.500000000 +03:00\" is out of range or timezone specified is not in UTC");
    EXPECT_EQ(datetime_with_utc::deserialize("2024-02-30 03:04:05.000000000 +00:00").error(),
              "Date-time \"2024-02-30 03:04:05.000000000 +00:00\" is out of range or timezone specified is not in UTC");
    for (const char* bad : {"2024-01-02T03:04:05.5Z", "2024-01-02 03:04:05.5000000000 +00:00", "", "2024-01-02",
                            "2024-01-02 03:04:05.500000000 +0000", "2024-01-02 03:04:05. +00:00"}) {
        EXPECT_EQ(datetime_with_utc::deserialize(bad).error(), fmt::format("Date-time \"{}\" is in invalid format", bad));
    }
}

TEST(StatusJson, NamesAndTheErrorObject) {
    EXPECT_EQ(to_json(Status::done()).dump(), "\"Done\"");
    EXPECT_EQ(to_json(Status::in_progress()).dump(), "\"InProgress\"");
    EXPECT_EQ(to_json(Status::cancelled()).dump(), "\"Cancelled\"");
    EXPECT_EQ(to_json(Status::changing()).dump(), "\"Changing\"");
    EXPECT_EQ(read_status(parse(R"("Changing")")), Status::changing());
    EXPECT_EQ(to_json(Status::error("boom\nCaused by:")).dump(), R"({"Error":"boom\nCaused by:"})");

    // "Ok" is a second spelling of Done and is written back as "Done". A status without data may
    // also be an object holding null, but Error must have its text, even if that is empty.
    EXPECT_EQ(read_status(parse(R"("Ok")")), Status::done());
    EXPECT_EQ(to_json(read_status(parse(R"("Ok")"))).dump(), "\"Done\"");
    EXPECT_EQ(read_status(parse(R"({"Cancelled": null})")), Status::cancelled());
    EXPECT_EQ(read_status(parse(R"({"Error": ""})")), Status::error(""));
    for (const char* bad : {R"("Error")", R"("done")", R"("Failed")", R"({"Error": null})", "5", R"({"Done": 1})"}) {
        EXPECT_THROW((void)read_status(parse(bad)), ReadError) << bad;
    }
}

TEST(KindJson, ObjectWithTheCopyKind) {
    EXPECT_EQ(to_json(Kind::full(CopyKind::Direct)).dump(), R"({"Full":"Direct"})");
    EXPECT_EQ(to_json(Kind::incremental(CopyKind::Stream)).dump(), R"({"Incremental":"Stream"})");
    EXPECT_EQ(read_kind(parse(R"({"Full": "Stream"})")), Kind::full(CopyKind::Stream));
    // The copy kind may be given in the longer form with null, as a status may. The outer name
    // cannot stand alone, because a kind without its copy kind is incomplete.
    EXPECT_EQ(read_kind(parse(R"({"Incremental": {"Direct": null}})")), Kind::incremental(CopyKind::Direct));
    for (const char* bad : {R"("Full")", R"({"Full": "Copy"})", R"({"Partial": "Direct"})", R"({})"}) {
        EXPECT_THROW((void)read_kind(parse(bad)), ReadError) << bad;
    }
}

TEST(StatusAndKind, DisplayTextsAreLookedUp) {
    // The texts come from shared resources, so they are cleared here to be independent of earlier
    // tests, and again at the end so that later tests do not see them.
    tolmen::reset_for_tests();
    ASSERT_TRUE(tolmen::Tolmen::add_resource("en", "status_in_progress = In progress\nkind_incremental_stream = "
                                                   "Incremental (Stream)\nstatus_error = Error\n"));
    EXPECT_EQ(Status::in_progress().to_string(), "In progress");
    EXPECT_EQ(Status::error("details").to_string(), "Error");
    EXPECT_EQ(Kind::incremental(CopyKind::Stream).to_string(), "Incremental (Stream)");
    tolmen::reset_for_tests();
}

TEST(BackupJson, NewRecordIsWrittenWithEmptyFields) {
    // Unset fields are written as null, not left out, so a new record has the same 17 keys as the
    // full one below.
    const Backup record = Backup::start(Identifier("LQU5M2O0"), at(2024, 1, 1, 0, 0, 0), Kind::full(CopyKind::Direct),
                                        false, false);
    EXPECT_EQ(json_support::pretty(to_json(record)), R"({
  "identifier": "LQU5M2O0",
  "comment": null,
  "status": "InProgress",
  "size": 0,
  "compressed_size": null,
  "archived": false,
  "kind": {
    "Full": "Direct"
  },
  "stream": false,
  "parent": null,
  "start_lsn": {
    "lsn": null,
    "timeline": null
  },
  "stop_lsn": {
    "lsn": null,
    "timeline": null
  },
  "start_time": "2024-01-01 00:00:00.000000000 +00:00",
  "end_time": null,
  "tablespaces_info": null,
  "cluster_version": 0,
  "base_version": "Undefined",
  "checksum": null
})");
}

// Leaves no field at its empty value. A field added to Backup should be set here too, or the
// golden and round-trip tests see it at its default.
Backup full_record() {
    Backup record = Backup::start(Identifier("LQU5M3FS"), at(2024, 1, 1, 0, 0, 1, 123456789),
                                  Kind::incremental(CopyKind::Stream), true, true);
    record.set_comment("nightly \"run\"\tß");
    record.parent = Identifier("LQU5M2O0");
    record.increase_size(1048575);
    record.set_compressed_size(Size{4096});
    record.set_start_lsn_value(Lsn::new_(0x16, 0xB374D848));
    record.set_start_lsn_timeline(1);
    record.set_stop_lsn_value(Lsn::new_(0x16, 0xB5000000));
    record.set_stop_lsn_timeline(2);
    record.set_cluster_version(202107181);
    record.set_base_version(versions::BaseVersion::V1_5_2);
    // This is 2^64 - 1. It would be rounded if the JSON code passed it through a double, so it
    // shows that the number stays an integer.
    record.set_checksum(Checksum{18446744073709551615ULL});
    record.add_tablespace_info(ts::TablespaceInfo(ts::TablespaceRow{16384, "/srv/ts1", 2048}, std::vector<std::uint32_t>{5, 16385}));
    const std::optional<std::vector<std::uint32_t>> no_databases;
    // Without databases the list is written as null, which stays distinct from an empty list.
    record.add_tablespace_info(ts::TablespaceInfo(ts::TablespaceRow{std::nullopt, std::nullopt, std::nullopt}, no_databases));
    record.finish(Status::error("failed\nCaused by:\n  -> disk"), at(2024, 1, 1, 0, 5, 0, 1));
    return record;
}

TEST(BackupJson, FullRecordGolden) {
    EXPECT_EQ(json_support::pretty(to_json(full_record())), R"({
  "identifier": "LQU5M3FS",
  "comment": "nightly \"run\"\tß",
  "status": {
    "Error": "failed\nCaused by:\n  -> disk"
  },
  "size": 1048575,
  "compressed_size": 4096,
  "archived": true,
  "kind": {
    "Incremental": "Stream"
  },
  "stream": true,
  "parent": "LQU5M2O0",
  "start_lsn": {
    "lsn": {
      "file_id": 22,
      "byte_offset": 3010779208
    },
    "timeline": 1
  },
  "stop_lsn": {
    "lsn": {
      "file_id": 22,
      "byte_offset": 3036676096
    },
    "timeline": 2
  },
  "start_time": "2024-01-01 00:00:01.123456789 +00:00",
  "end_time": "2024-01-01 00:05:00.000000001 +00:00",
  "tablespaces_info": {
    "inner": [
      {
        "inner": {
          "tablespace_location_id": 16384,
          "tablespace_location": "/srv/ts1",
          "size": 2048
        },
        "databases": [
          5,
          16385
        ]
      },
      {
        "inner": {
          "tablespace_location_id": null,
          "tablespace_location": null,
          "size": null
        },
        "databases": null
      }
    ]
  },
  "cluster_version": 202107181,
  "base_version": "1.5.2",
  "checksum": 18446744073709551615
})");
}

TEST(BackupJson, ReadsBackWhatItWrites) {
    const Backup record = full_record();
    EXPECT_EQ(read_backup(to_json(record)), record);
    // A record may also be an array of its values in key order, so this loop relies on Json
    // keeping the keys as written. An array must be complete: dropping the last value, the
    // checksum, is an error, though an object may omit that key.
    const Json as_object = to_json(record);
    Json as_array = Json::array();
    for (const auto& [key, value] : as_object.items()) {
        as_array.push_back(value);
    }
    EXPECT_EQ(read_backup(as_array), record);
    as_array.erase(as_array.size() - 1);
    EXPECT_THROW((void)read_backup(as_array), ReadError);
}

TEST(BackupJson, OptionalAndRequiredKeys) {
    const Backup base = Backup::start(Identifier("A1"), at(2024, 1, 1, 0, 0, 0), Kind::full(CopyKind::Direct), false, false);
    Json json = to_json(base);

    Json without_optionals = json;
    // These five keys may be absent, the twelve in the next list may not. end_time belongs to the
    // twelve although its value may be null.
    for (const char* key : {"comment", "compressed_size", "parent", "tablespaces_info", "checksum"}) {
        without_optionals.erase(key);
    }
    without_optionals["not_ours"] = Json::parse(R"({"anything": [1, 2]})");
    EXPECT_EQ(read_backup(without_optionals), base);

    for (const char* key : {"identifier", "status", "size", "archived", "kind", "stream", "start_lsn", "stop_lsn",
                            "start_time", "end_time", "cluster_version", "base_version"}) {
        Json missing = json;
        missing.erase(key);
        // The try block is written out because the message must name the missing key. Without
        // ADD_FAILURE, a reader that accepted the record would go unnoticed.
        try {
            (void)read_backup(missing);
            ADD_FAILURE() << key;
        } catch (const ReadError& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("missing field `{}`", key));
        }
    }
    // Values out of their field's range.
    for (const auto& [key, value] : {std::pair{"cluster_version", Json(4294967296ULL)}, std::pair{"size", Json(-1)},
                                     std::pair{"base_version", Json("1.5")}, std::pair{"archived", Json(1)}}) {
        // 4294967296 is 2^32, one more than 32 bits hold, and must be refused rather than wrapped
        // to 0. The end of the test shows that 4294967295 still fits.
        Json bad = json;
        bad[key] = value;
        EXPECT_THROW((void)read_backup(bad), ReadError) << key;
    }
    json["cluster_version"] = 4294967295ULL;
    EXPECT_EQ(read_backup(json).cluster_version(), 4294967295U);
}

// An object may leave out either key, but an array gives values by position and must hold both:
// [null] is one short for the pair, [1] one short for an LSN.
TEST(BackupJson, TimelineLsnAndLsnForms) {
    EXPECT_EQ(read_timeline_lsn(parse(R"({})")), TimelineLsn{});
    EXPECT_EQ(read_timeline_lsn(parse(R"({"lsn": {"byte_offset": 40, "file_id": 0, "x": 1}})")),
              (TimelineLsn{Lsn::new_(0, 40), std::nullopt}));
    EXPECT_EQ(read_timeline_lsn(parse(R"([[0, 40], 3])")), (TimelineLsn{Lsn::new_(0, 40), 3}));
    EXPECT_THROW((void)read_timeline_lsn(parse(R"([null])")), ReadError);
    EXPECT_THROW((void)read_timeline_lsn(parse(R"({"lsn": [1]})")), ReadError);
    EXPECT_THROW((void)read_timeline_lsn(parse(R"({"lsn": {"file_id": 4294967296, "byte_offset": 0}})")), ReadError);
}

TEST(BackupOperations, TablespacesFinishAndStatus) {
    Backup record = Backup::start(Identifier("A1"), at(2024, 1, 1, 0, 0, 0), Kind::full(CopyKind::Direct), false, false);
    // Adding an empty list still sets the field, so it is written as an empty "inner" where a new
    // record has null.
    record.add_tablespaces_info(ts::TablespacesInfo{});
    ASSERT_TRUE(record.tablespaces_info().has_value());
    EXPECT_EQ(json_support::pretty(to_json(record)["tablespaces_info"]), "{\n  \"inner\": []\n}");

    // finish sets status and end time together, and a second call replaces both. set_status
    // changes the status alone, so the end time of 02:00 survives it.
    record.finish(Status::done(), at(2024, 1, 1, 1, 0, 0));
    record.finish(Status::error("late"), at(2024, 1, 1, 2, 0, 0));
    EXPECT_EQ(record.status(), Status::error("late"));
    EXPECT_EQ(record.end_time(), at(2024, 1, 1, 2, 0, 0));
    record.set_status(Status::done());
    EXPECT_EQ(record.end_time(), at(2024, 1, 1, 2, 0, 0));
}

TEST(Tablespaces, NullDatabasesAndMappedLocationAreNotStored) {
    ts::TablespaceInfo info(ts::TablespaceRow{1, "/a", std::nullopt}, std::nullopt);
    // The mapped location is held in memory only; the JSON has no key for it, so it is empty after
    // reading back.
    info.set_mapped_location("/b");
    const ts::TablespacesInfo list({info});
    const Json json = ts::to_json(list);
    EXPECT_EQ(json.dump(), R"({"inner":[{"inner":{"tablespace_location_id":1,"tablespace_location":"/a","size":null},"databases":null}]})");
    const auto back = ts::read_tablespaces_info(json);
    EXPECT_FALSE(back.tablespaces_info()[0].databases().has_value());
    EXPECT_FALSE(back.tablespaces_info()[0].mapped_location().has_value());
    // The four arrays stand for the whole, its list, one tablespace and that tablespace's row.
    EXPECT_EQ(ts::read_tablespaces_info(parse(R"([[[[1, "/a", null], null]]])")).tablespaces_info()[0].tablespace_info(),
              (ts::TablespaceRow{1, "/a", std::nullopt}));
    EXPECT_THROW((void)ts::read_tablespaces_info(parse(R"({"inner": [{"databases": []}]})")), ReadError);

    ts::TablespaceInfo growing(ts::TablespaceRow{}, std::nullopt);
    growing.add_databases({1, 2});
    // Databases are appended without removing duplicates, so 2 is listed twice.
    growing.add_databases({2});
    EXPECT_EQ(growing.databases(), (std::vector<std::uint32_t>{1, 2, 2}));
}

TEST(Versions, BaseVersionTexts) {
    using versions::BaseVersion;
    struct Case {
        const char* text;
        BaseVersion version;
    };
    // In the 1.1, 1.3 and 1.4 cases the patch number and suffix make no difference, so 1.4.7 gives
    // V1_4_0. For 1.5 the patch counts: 1.5.2 is known, 1.5.3 is not.
    for (const Case& c : {Case{"1.4.7", BaseVersion::V1_4_0}, Case{"1.4.0", BaseVersion::V1_4_0},
                          Case{"1.3.0-rc1", BaseVersion::V1_3_0}, Case{"1.5.2", BaseVersion::V1_5_2},
                          Case{"1.1.9+build", BaseVersion::V1_1_0}, Case{"12", BaseVersion::V1_1_0}}) {
        EXPECT_EQ(versions::parse_base_version(c.text), c.version) << c.text;
    }
    for (const char* bad : {"1.5.3", "1.0.0", "1.6.0", "2.1.0", "12.1", "12 ", "", "1.4"}) {
        EXPECT_FALSE(versions::parse_base_version(bad).has_value()) << bad;
    }
    EXPECT_EQ(versions::read_base_version(parse(R"("Undefined")")), BaseVersion::Undefined);
    EXPECT_EQ(versions::read_base_version(parse(R"({"1.5.1": null})")), BaseVersion::V1_5_1);
    EXPECT_THROW((void)versions::read_base_version(parse(R"("1.5")")), ReadError);
}

TEST(Versions, DorvaneVersionText) {
    // The build part after the plus is dropped, while the pre-release part is kept. Leading zeros
    // are refused, in the numbers and in a numeric pre-release part.
    EXPECT_EQ(versions::DorvaneVersion::parse("1.2.3-rc.1+abc")->to_string(), "1.2.3-rc.1");
    EXPECT_EQ(versions::DorvaneVersion::parse("1.4.0")->to_string(), "1.4.0");
    for (const char* bad : {"1.4", "01.2.3", "1.2.3-", "1.2.3-01", "x.y.z", "1.2.3 "}) {
        EXPECT_FALSE(versions::DorvaneVersion::parse(bad).has_value()) << bad;
    }
    // A new catalog stores this text and a later load parses it, so current() must produce a form
    // that parse accepts.
    EXPECT_TRUE(versions::DorvaneVersion::parse(versions::DorvaneVersion::current().to_string()).has_value());
}

TEST(SqlLsn, EightBytesMostSignificantFirst) {
    const SqlLsn value{Lsn::new_(0x16, 0xB374D848)};
    // The file id fills bytes 0 to 3 and the offset bytes 4 to 7, so 0x16 lands in byte 3 and 0x48
    // in byte 7, whatever the machine's own byte order.
    const auto bytes = value.to_sql();
    EXPECT_EQ(bytes[0], std::byte{0});
    EXPECT_EQ(bytes[3], std::byte{0x16});
    EXPECT_EQ(bytes[4], std::byte{0xB3});
    EXPECT_EQ(bytes[7], std::byte{0x48});
    EXPECT_EQ(SqlLsn::from_sql(bytes)->lsn, value.lsn);
    EXPECT_FALSE(SqlLsn::from_sql(std::span(bytes).first(7)).has_value());
}

}  // namespace
