/*
 * Fixes the exact text of the replication commands, and the rules for slot names and server
 * version numbers that go with them. Commands are compared as whole strings, so option order,
 * quoting and punctuation all count. The server version passed in selects between two BASE_BACKUP
 * syntaxes, which is why most option sets are rendered at least twice.
 */
#include "replication_client/options.hpp"

#include <gtest/gtest.h>

#include "replication_client/replication_client.hpp"

namespace {

namespace rc = pglink::replication_client;

rc::BaseBackupOptions full_options() {
    rc::BaseBackupOptions options;
    options.label = "1ABC";
    options.progress = true;
    options.fast = true;
    options.wal = true;
    options.max_rate = 1024;
    return options;
}

// Covers both forms of START_REPLICATION and then BASE_BACKUP on each side of the version switch.
// Options left unset must leave no trace in the text.
TEST(ReplicationCommandText, GoldenTexts) {
    rc::StartReplicationOptions start{.slot_name = "s1", .kind = std::nullopt, .start_position = "0/2000000", .timeline = 1};
    EXPECT_EQ(start.to_sql_options(), "START_REPLICATION SLOT s1 0/2000000 TIMELINE 1;");
    // The kind goes between the slot name and the position, and clearing the timeline removes the
    // keyword along with its number.
    start.kind = rc::SlotKind::Physical;
    start.timeline.reset();
    EXPECT_EQ(start.to_sql_options(), "START_REPLICATION SLOT s1 PHYSICAL 0/2000000;");

    rc::BaseBackupOptionsExt ext{.options = full_options(), .rel_oids = std::nullopt, .from_lsn = std::nullopt};
    EXPECT_EQ(ext.to_sql_options(150000),
              "BASE_BACKUP (MANIFEST 'no', TARGET 'client', LABEL '1ABC', PROGRESS, CHECKPOINT 'fast', WAL, MAX_RATE 1024);");
    // 149999 is the last number that gets the space-separated syntax; 150000 already gets the
    // parenthesised list. FAST here and CHECKPOINT 'fast' there come from the same flag.
    EXPECT_EQ(ext.to_sql_options(149999), "BASE_BACKUP LABEL '1ABC' PROGRESS FAST WAL MAX_RATE 1024;");

    rc::BaseBackupOptionsExt incremental{.options = {.label = "1ABD"}, .rel_oids = std::nullopt, .from_lsn = "16/B374D848"};
    EXPECT_EQ(incremental.to_sql_options(140000), "BASE_BACKUP LABEL '1ABD' FROM_LSN '16/B374D848'");
    EXPECT_EQ(incremental.to_sql_options(150000),
              "BASE_BACKUP (MANIFEST 'no', TARGET 'client', LABEL '1ABD', FROM_LSN '16/B374D848');");

    const rc::BaseBackupOptionsExt none{};
    EXPECT_EQ(none.to_sql_options(0), "BASE_BACKUP;");
    EXPECT_EQ(none.to_sql_options(140000), "BASE_BACKUP;");
    // The manifest and target entries are written even when no option is set, so the new syntax
    // never has an empty list.
    EXPECT_EQ(none.to_sql_options(150000), "BASE_BACKUP (MANIFEST 'no', TARGET 'client');");

    // A flag set to false is not written; the rest of the flags in their order.
    rc::BaseBackupOptionsExt flags{.options = {.progress = false, .wal = false, .tablespace_map = true, .noverify_checksums = true}};
    EXPECT_EQ(flags.to_sql_options(100000), "BASE_BACKUP TABLESPACE_MAP NOVERIFY_CHECKSUMS;");
    // The flag is negative but the new option is positive, so noverify_checksums = true turns into
    // VERIFY_CHECKSUMS 0.
    EXPECT_EQ(flags.to_sql_options(160000),
              "BASE_BACKUP (MANIFEST 'no', TARGET 'client', TABLESPACE_MAP, VERIFY_CHECKSUMS 0);");

    // A backup that carries its own WAL does not let the server wait for archiving.
    rc::BaseBackupOptionsExt nowait{.options = {.label = "1ABE", .wal = true, .nowait = true, .max_rate = 64}};
    EXPECT_EQ(nowait.to_sql_options(150000),
              "BASE_BACKUP (MANIFEST 'no', TARGET 'client', LABEL '1ABE', WAL, WAIT false, MAX_RATE 64);");
    // The same nowait flag is the bare word NOWAIT here and WAIT false in the new syntax.
    EXPECT_EQ(nowait.to_sql_options(140000), "BASE_BACKUP LABEL '1ABE' WAL NOWAIT MAX_RATE 64;");

    EXPECT_EQ(rc::to_sql_options(rc::ReplicationSlotOptions::PhysicalReserveWal), "PHYSICAL RESERVE_WAL");
    EXPECT_EQ(rc::to_sql_options(rc::ReplicationSlotOptions::Physical), "PHYSICAL");
}

TEST(ReplicationCommandText, RelOidsAndFromLsnTogether) {
    const rc::BaseBackupOptionsExt both{.options = {}, .rel_oids = "1,2", .from_lsn = "0/10"};
    // The old syntax carries only one of them, REL_OIDS first.
    EXPECT_EQ(both.to_sql_options(140000), "BASE_BACKUP REL_OIDS '1,2';");
    // In the new syntax the two options are separate list entries, so both are written.
    EXPECT_EQ(both.to_sql_options(150000),
              "BASE_BACKUP (MANIFEST 'no', TARGET 'client', REL_OIDS '1,2', FROM_LSN '0/10');");
}

// A single quote inside a value would end the SQL literal early; doubling it keeps a'b as one
// value, in both syntaxes.
TEST(ReplicationCommandText, QuotesInValuesAreDoubled) {
    const rc::BaseBackupOptionsExt quoted{.options = {.label = "a'b"}};
    EXPECT_EQ(quoted.to_sql_options(150000), "BASE_BACKUP (MANIFEST 'no', TARGET 'client', LABEL 'a''b');");
    EXPECT_EQ(quoted.to_sql_options(140000), "BASE_BACKUP LABEL 'a''b';");
}

// Lower-case ASCII letters, digits and the underscore pass, and a digit or underscore may stand
// alone.
TEST(ReplicationSlotName, OnlyWhatTheServerAllows) {
    for (const std::string_view good : {"s1", "dorvane_lz3kq8a1", "_", "0"}) {
        EXPECT_TRUE(rc::check_slot_name(good).has_value()) << good;
    }
    // One sample for each kind of refusal: empty, hyphen, capital letter, space, punctuation and a
    // letter outside ASCII. Each must fail as a configuration error.
    for (const std::string_view bad : {"", "slot-1", "Slot", "a b", "s;DROP", "é"}) {
        const auto checked = rc::check_slot_name(bad);
        ASSERT_FALSE(checked.has_value()) << bad;
        EXPECT_EQ(checked.error().kind(), rc::ErrorKind::InvalidConfiguration);
        EXPECT_TRUE(checked.error().text().starts_with("invalid configuration")) << checked.error().text();
    }
}

// Two parts give major × 10000 + minor, so 15.4 is 150004. Three parts give two digits to each of
// the later ones: 9.6.24 is 90000 + 600 + 24 = 90624. A fourth part is ignored, and a lone major
// counts as minor 0.
TEST(ServerVersion, LeadingNumbers) {
    const std::pair<std::string_view, std::uint32_t> cases[] = {
        {"15.4", 150004},    {"9.6.24", 90624},  {"16", 160000},   {"14.10", 140010}, {"1.2.3.4", 10203},
        {"15.18 (Debian 15.18-0+deb12u1)", 150018}, {"16beta1", 160000}, {"15.2.", 150002},
    };
    // Reading stops at the first text that does not continue the number, so a distribution suffix,
    // "beta1" or a trailing dot does no harm.
    for (const auto& [text, number] : cases) {
        const auto parsed = pglink::parse_server_version(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, number) << text;
    }
    // The text must begin with a digit, and 99999999999 does not fit in 32 bits, whose largest
    // value is 4294967295.
    for (const std::string_view bad : {"", "beta", "(15.4)", "99999999999"}) {
        const auto parsed = pglink::parse_server_version(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_EQ(parsed.error().kind(), rc::ErrorKind::ParseInt);
        EXPECT_EQ(parsed.error().text(), "error parsing response from server");
    }
    // The outer text is the same for every parse failure; only the cause tells empty input from a
    // wrong character.
    EXPECT_EQ(pglink::parse_server_version("").error().cause()->text(), "cannot parse integer from empty string");
    EXPECT_EQ(pglink::parse_server_version("x").error().cause()->text(), "invalid digit found in string");
}

}  // namespace
