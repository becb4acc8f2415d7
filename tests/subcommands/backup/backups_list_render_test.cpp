/*
 * Renders a small catalog as a text table and as JSON and compares the results with exact texts.
 * The fixture pins the time zone and the message language, both of which are process-wide, before
 * each test and puts them back afterwards. The table is translated, aligned by display width and
 * optionally coloured, while the JSON must not depend on the language. Two tests at the end cover
 * failed output streams and the table renderer by itself.
 */
#include "subcommands/backup/backups_list_render.hpp"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "table/table.hpp"
#include "tolmen/tolmen.hpp"

namespace {

using namespace dorvane::catalog;
using namespace dorvane::catalog::backup;
using dorvane::subcommands::backup::backups_export_text;
using dorvane::subcommands::backup::backups_table;
using dorvane::subcommands::backup::ListFormat;
using dorvane::subcommands::backup::local_time_text;
using dorvane::subcommands::backup::write_backups_list;

constexpr const char* k_english = R"(column_id = ID
column_status = status
column_size = size
column_compressed_size = compressed size
column_kind = kind
column_start_lsn = start lsn
column_parent = parent
column_start_time = start time
column_end_time = end time
column_comment = comment
status_done = Done
status_in_progress = In progress
status_cancel = Cancelled
status_error = Error
kind_full = Full (Direct)
kind_full_stream = Full (Stream)
kind_incremental = Incremental (Direct)
kind_incremental_stream = Incremental (Stream)
)";

// Holds only the statuses and kinds that sample() uses, so a test that shows a cancelled backup or
// another kind in Russian has to add its message here.
constexpr const char* k_russian = R"(column_id = ИД
column_status = статус
column_size = размер
column_compressed_size = сжатый размер
column_kind = тип
column_start_lsn = начальный lsn
column_parent = родитель
column_start_time = начало
column_end_time = конец
column_comment = комментарий
status_done = Готово
status_in_progress = Выполняется
status_error = Ошибка
kind_full = Полная (Прямая)
kind_incremental_stream = Инкрементальная (Поток)
)";

// Every test runs in a fixed zone three hours east of UTC and in a chosen language.
class BackupsList : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string, because the setenv call that follows may invalidate the pointer
        // from getenv. An unset variable is kept apart from an empty one, so that TearDown can
        // restore either.
        saved_tz_ = tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
        // POSIX zone strings count west of UTC as positive, so "MSK-3" is three hours ahead of
        // UTC.
        use_zone("MSK-3");
        use_language("en", k_english);
    }
    void TearDown() override {
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        // The loaded messages are global and would otherwise stay in force for tests that run
        // later in this process.
        tolmen::reset_for_tests();
    }
    static void use_zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    static void use_language(const char* tag, const char* text) {
        // Drops the language loaded before, so that only the new one can supply messages.
        tolmen::reset_for_tests();
        ASSERT_TRUE(tolmen::Tolmen::add_resource(tag, text).has_value());
    }

    // The milliseconds matter for ordering; the printed times leave them out.
    static DateTime at(long long seconds, long long ms = 0) {
        return DateTime(std::chrono::seconds(seconds)) + std::chrono::milliseconds(ms);
    }

    // 1709636829 is 2024-03-05 11:07:09 UTC.
    static Catalog sample() {
        Catalog catalog = Catalog::new_stub("/b");
        // Starts in the same second as the incremental backup below but 499 ms later, which puts
        // it after that one in the table.
        Backup full = Backup::start(Identifier("LTEQ3BZ9"), at(1709636829, 999), Kind::full(CopyKind::Direct), true, false);
        // One byte short of 1 MiB. The unit is chosen before rounding, so 1023.999 KiB prints as
        // 1024.00KiB and not as 1.00MiB.
        full.increase_size(1048575);
        full.set_compressed_size(Size{1536});
        full.set_start_lsn_value(nxdx::pure::page::Lsn::new_(0x16, 0xB374D848));
        full.set_start_lsn_timeline(3);
        full.set_stop_lsn_value(nxdx::pure::page::Lsn::new_(0x17, 0x28));
        full.set_stop_lsn_timeline(3);
        full.set_comment("weekly");
        full.finish(Status::done(), at(1709640429));
        Backup inc = Backup::start(Identifier("LTEQ3BYZ"), at(1709636829, 500), Kind::incremental(CopyKind::Stream),
                                   false, true);
        inc.parent = Identifier("LTEQ3BZ9");
        // Failed after it started: its start alone names the timeline.
        inc.set_start_lsn_timeline(3);
        inc.set_comment("two\nlines");
        // The table shows only the translated status for this, while the JSON carries the whole
        // message with its line breaks.
        inc.finish(Status::error("disk full\nCaused by:\n  -> os error 28"), at(1709636900));
        // Never finished, so it stays in progress without an end time. Its start is 22:13:20 UTC,
        // which falls on the next day in the test zone.
        Backup old = Backup::start(Identifier("A"), at(1700000000), Kind::full(CopyKind::Direct), false, false);
        // The largest size still printed in plain bytes.
        old.increase_size(1023);
        (void)catalog.add_backup(full);
        (void)catalog.add_backup(inc);
        (void)catalog.add_backup(old);
        return catalog;
    }

private:
    std::optional<std::string> saved_tz_;
};

TEST_F(BackupsList, LocalTimesToTheWholeSecond) {
    // The 999 ms are cut off, not rounded up to 14:07:10.
    EXPECT_EQ(local_time_text(at(1709636829, 999), false), "2024-03-05 14:07:09 +03:00");
    EXPECT_EQ(local_time_text(at(1709636829, 999), true), "2024-03-05T14:07:09+03:00");
    use_zone("XYZ+2:30:17");
    // An offset with seconds is printed in full: 11:07:09 less 2:30:17 is 08:36:52.
    EXPECT_EQ(local_time_text(at(1709636829), true), "2024-03-05T08:36:52-02:30:17");
    use_zone("UTC0");
    // UTC is written as +00:00, not as Z.
    EXPECT_EQ(local_time_text(at(1709636829), false), "2024-03-05 11:07:09 +00:00");
}

TEST_F(BackupsList, EmptyCatalog) {
    const Catalog empty = Catalog::new_stub("/b");
    // Without rows the header alone sets the column widths, and no second rule follows it.
    EXPECT_EQ(backups_table(empty, false),
              "+----+--------+------+-----------------+------+-----------+--------+------------+----------+---------+\n"
              "| ID | status | size | compressed size | kind | start lsn | parent | start time | end time | comment |\n"
              "+----+--------+------+-----------------+------+-----------+--------+------------+----------+---------+\n");
    EXPECT_EQ(backups_export_text(empty), "[]\n");
}

TEST_F(BackupsList, TableInEnglish) {
    // Rows run from the oldest start to the newest. A missing value is shown as a dash, which
    // differs from a size of 0B, and the comment with a line break makes its row two lines high
    // while the other cells stay on the first.
    EXPECT_EQ(backups_table(sample(), false), R"(+----------+-------------+------------+-----------------+----------------------+-------------+----------+----------------------------+----------------------------+---------+
|    ID    |   status    |    size    | compressed size |         kind         |  start lsn  |  parent  |         start time         |          end time          | comment |
+----------+-------------+------------+-----------------+----------------------+-------------+----------+----------------------------+----------------------------+---------+
|    A     | In progress |   1023B    |        —        |    Full (Direct)     |      —      |    —     | 2023-11-15 01:13:20 +03:00 |             —              |    —    |
+----------+-------------+------------+-----------------+----------------------+-------------+----------+----------------------------+----------------------------+---------+
| LTEQ3BYZ |    Error    |     0B     |        —        | Incremental (Stream) |      —      | LTEQ3BZ9 | 2024-03-05 14:07:09 +03:00 | 2024-03-05 14:08:20 +03:00 |   two   |
|          |             |            |                 |                      |             |          |                            |                            |  lines  |
+----------+-------------+------------+-----------------+----------------------+-------------+----------+----------------------------+----------------------------+---------+
| LTEQ3BZ9 |    Done     | 1024.00KiB |     1.50KiB     |    Full (Direct)     | 16/B374D848 |    —     | 2024-03-05 14:07:09 +03:00 | 2024-03-05 15:07:09 +03:00 | weekly  |
+----------+-------------+------------+-----------------+----------------------+-------------+----------+----------------------------+----------------------------+---------+
)");
}

TEST_F(BackupsList, HeaderIsBlueOnlyWhenAsked) {
    const std::string plain = backups_table(Catalog::new_stub("/b"), false);
    const std::string coloured = backups_table(Catalog::new_stub("/b"), true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // The escape codes wrap the text only and do not count towards its width, so the single space
    // on each side stays as in the plain table.
    EXPECT_NE(coloured.find("| \x1b[34mID\x1b[0m | \x1b[34mstatus\x1b[0m |"), std::string::npos);
}

TEST_F(BackupsList, TableInRussian) {
    use_language("ru", k_russian);
    const std::string table = backups_table(sample(), false);
    // The padding is part of the searched text. "Готово" has 6 letters in a column of 11, so the 5
    // spare spaces split into 2 on the left and 3 on the right, besides the one at each border.
    for (const char* text : {"|    ИД    |", "|   статус    |", "| сжатый размер |", "| комментарий |",
                             "|   Готово    |", "| Выполняется |", "| Инкрементальная (Поток) |"}) {
        EXPECT_NE(table.find(text), std::string::npos) << text << "\n" << table;
    }
    // Columns line up by display width, not by bytes.
    std::istringstream lines(table);
    std::string line;
    std::size_t width = 0;
    while (std::getline(lines, line)) {
        const std::size_t w = dorvane::table::display_width(line);
        // A width of 0 occurs only before the first line, which sets the width that the others
        // must match.
        EXPECT_TRUE(width == 0 || w == width) << line;
        width = w;
    }
}

TEST_F(BackupsList, JsonExport) {
    const std::string english = backups_export_text(sample());
    // Sizes are plain byte counts and missing values are null. A status or kind that carries data
    // becomes an object with one key, the others a bare string. The timeline is given even where
    // start_lsn is null, as for the failed backup, whose start timeline alone was set.
    EXPECT_EQ(english, R"([
  {
    "identifier": "A",
    "status": "InProgress",
    "size": 1023,
    "compressed_size": null,
    "kind": {
      "Full": "Direct"
    },
    "start_lsn": null,
    "start_time": "2023-11-15T01:13:20+03:00",
    "end_time": null,
    "parent": null,
    "comment": null,
    "timeline": null,
    "stop_lsn": null
  },
  {
    "identifier": "LTEQ3BYZ",
    "status": {
      "Error": "disk full\nCaused by:\n  -> os error 28"
    },
    "size": 0,
    "compressed_size": null,
    "kind": {
      "Incremental": "Stream"
    },
    "start_lsn": null,
    "start_time": "2024-03-05T14:07:09+03:00",
    "end_time": "2024-03-05T14:08:20+03:00",
    "parent": "LTEQ3BZ9",
    "comment": "two\nlines",
    "timeline": 3,
    "stop_lsn": null
  },
  {
    "identifier": "LTEQ3BZ9",
    "status": "Done",
    "size": 1048575,
    "compressed_size": 1536,
    "kind": {
      "Full": "Direct"
    },
    "start_lsn": "16/B374D848",
    "start_time": "2024-03-05T14:07:09+03:00",
    "end_time": "2024-03-05T15:07:09+03:00",
    "parent": null,
    "comment": "weekly",
    "timeline": 3,
    "stop_lsn": "17/28"
  }
]
)");
    use_language("ru", k_russian);
    // Names and values in the export are fixed words, so that programs can read it whatever
    // language the user has chosen.
    EXPECT_EQ(backups_export_text(sample()), english);
}

TEST_F(BackupsList, OrderWithinOneSecond) {
    // BB started at .999 and CC at .500 of the same second: the table orders them by the
    // fraction, the export keeps the catalog's order.
    Catalog catalog = Catalog::new_stub("/b");
    (void)catalog.add_backup(Backup::start(Identifier("BB"), at(100, 999), Kind::full(CopyKind::Direct), false, false));
    (void)catalog.add_backup(Backup::start(Identifier("CC"), at(100, 500), Kind::full(CopyKind::Direct), false, false));
    const std::string table = backups_table(catalog, false);
    // Checked first, because a missing row would give npos, the largest size_t, and the comparison
    // below would fail without saying why.
    ASSERT_NE(table.find("| CC |"), std::string::npos);
    EXPECT_LT(table.find("| CC |"), table.find("| BB |"));
    const std::string json = backups_export_text(catalog);
    EXPECT_LT(json.find("\"BB\""), json.find("\"CC\""));
}

TEST_F(BackupsList, WriteReportsAFailedJsonWrite) {
    std::ostringstream ok;
    ASSERT_TRUE(write_backups_list(sample(), ListFormat::Json, ok, false).has_value());
    // The stream gets exactly the export text, with nothing added before or after it.
    EXPECT_EQ(ok.str(), backups_export_text(sample()));
    std::ostringstream table;
    ASSERT_TRUE(write_backups_list(sample(), ListFormat::Table, table, true).has_value());

    std::ostringstream broken;
    // With badbit set every write to the stream fails. The JSON form reports this to the caller,
    // whereas the table form returns success regardless, so its caller cannot learn of a failed
    // write from the result.
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(write_backups_list(sample(), ListFormat::Json, broken, false).has_value());
    EXPECT_TRUE(write_backups_list(sample(), ListFormat::Table, broken, false).has_value());
}

TEST(Table, CentringAndWidths) {
    dorvane::table::Table t;
    // The widest cell sets the column: "ab" is centred in 5 with 1 space before and 2 after, and
    // "x" is padded to 4 because the two ideographs in the next row take two columns each.
    t.add_row({{"ab", dorvane::table::Align::Center}, {"x", dorvane::table::Align::Left}});
    t.add_row({{"abcde", dorvane::table::Align::Center}, {"日本", dorvane::table::Align::Right}});
    EXPECT_EQ(t.render(false),
              "+-------+------+\n"
              "|  ab   | x    |\n"
              "+-------+------+\n"
              "| abcde | 日本 |\n"
              "+-------+------+\n");
    // The dash and the letter take one column each and the combining accent (the last two bytes)
    // takes none, so 7 bytes count as 2.
    EXPECT_EQ(dorvane::table::display_width("—é\xCC\x81"), 2U);
}

}  // namespace
