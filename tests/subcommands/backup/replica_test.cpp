// The replica's own steps: its option check, the connection its standby makes and
// the standby signal.
#include "subcommands/backup/replica.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tolmen/tolmen.hpp"

namespace {

namespace fs = std::filesystem;
namespace replica = dorvane::subcommands::backup::replica;
using dorvane::client::ConnectionOptions;
using dorvane::subcommands::backup::WalMethod;
using dorvane::testing::TempDir;

// The stream is a temporary, so it is closed and flushed at the end of the statement and the next
// call already finds the text on disk. The default open mode replaces what the file held before.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReplicaOptions, SlotNameOnlyWithStream) {
    // Capturing has to start before check_options() runs, or its warnings would miss the sink.
    // English is fixed because the table compares whole message texts.
    auto sink = dorvane::testing::capture_log_in_english();

    struct Case {
        WalMethod method;
        std::optional<std::string> slot;
        // The slot name expected after the check, which edits the options in place; nullopt means
        // that it was dropped or never given.
        std::optional<std::string> kept;
        std::vector<std::string> lines;
    };
    // Stands between the level and the message in a captured line, blanks included, so a warning
    // reads "WARN dorvane::remote::backup The --slotname=...".
    const std::string target = " dorvane::remote::backup ";
    const std::vector<Case> cases = {
        {WalMethod::Fetch, "MySlot", std::nullopt,
         {"WARN" + target +
          "The --slotname=MySlot option can only be used together with -X stream. It will be ignored for this "
          "backup."}},
        {WalMethod::None, "s", std::nullopt,
         {"WARN" + target +
          "The --slotname=s option can only be used together with -X stream. It will be ignored for this backup."}},
        {WalMethod::Stream, "MySlot", "MySlot", {}},
        {WalMethod::Stream, std::nullopt, std::nullopt, {}},
        {WalMethod::Fetch, std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // One sink serves all rows. Without this, the warning of the Fetch row would still be
        // there when the silent Stream rows expect no lines.
        sink->lines.clear();
        replica::ReplicaBackupOpt options;
        options.wal_method = c.method;
        options.slot_name = c.slot;
        // With Fetch and "MySlot" this clears slot_name and logs one line; with Stream the name
        // stays, its capitals untouched, and nothing is logged. A missing slot name is silent with
        // either method.
        options.check_options();
        EXPECT_EQ(options.slot_name, c.kept);
        EXPECT_EQ(sink->lines, c.lines);
    }
    // Undoes the capture and the language choice made at the top, so that tests run later in the
    // same process do not inherit them.
    logging::reset_for_tests();
    tolmen::reset_for_tests();
}

TEST(ReplicaPrimaryConnection, NamesWhatTheCommandConnectedWithDefaultsIncluded) {
    using Text = std::optional<std::string>;
    // Sets a password in every row, while the table compares only user, host, port and database
    // name.
    const auto options = [](Text host, Text user, Text port, Text db_name) {
        ConnectionOptions o;
        o.host = std::move(host);
        o.user = std::move(user);
        o.port = std::move(port);
        o.db_name = std::move(db_name);
        o.password = "secret";
        return o;
    };
    struct Case {
        ConnectionOptions options;
        // The expected connection settings; nullopt means the setting must be left unset, not
        // filled with an empty text.
        Text user, host, port, dbname;
    };
    const std::nullopt_t none = std::nullopt;
    const std::vector<Case> cases = {
        // Nothing given: the defaults the connection used, so that the standby does not
        // fall back to its operating-system user.
        {options(none, none, none, none), "nxd", "localhost", "5432", none},
        {options("db1", "rep", "5433", "app"), "rep", "db1", "5433", "app"},
        {options("db1, db2", none, "5433,5434", none), "nxd", "db1,db2", "5433,5434", none},
        {options("/run/nxd", none, none, none), "nxd", "/run/nxd", "5432", none},
        // An empty host is the default socket directory, which the standby finds itself.
        {options("", none, none, none), "nxd", none, "5432", none},
    };
    for (const Case& c : cases) {
        // In the row "db1, db2" with "5433,5434" the blank after the comma disappears, both ports
        // stay in the order of the hosts, and the user falls back to "nxd". An unnamed database
        // stays unset: it gets no default, unlike user and port.
        const auto connection = replica::primary_connection(c.options);
        EXPECT_EQ(connection.user, c.user);
        EXPECT_EQ(connection.host, c.host);
        EXPECT_EQ(connection.port, c.port);
        EXPECT_EQ(connection.dbname, c.dbname);
    }
}

TEST(ReplicaStandbySignal, EmptyAndAnOldOneTruncated) {
    TempDir dir("dorvane-replica-");
    ASSERT_TRUE(replica::create_standby_signal_file(*dorvane::files::config::directory_files(dir.path())).has_value());
    EXPECT_EQ(fs::file_size(dir / "standby.signal"), 0U);

    // Nine bytes of old content make the next size check meaningful: appending to the file or
    // leaving it alone would give a size other than zero.
    write(dir / "standby.signal", "left over");
    ASSERT_TRUE(replica::create_standby_signal_file(*dorvane::files::config::directory_files(dir.path())).has_value());
    EXPECT_EQ(fs::file_size(dir / "standby.signal"), 0U);

    // The directory "missing" was not made, so the signal file cannot be created in it. The call
    // reports that and does not create the directory first.
    const auto failed = replica::create_standby_signal_file(*dorvane::files::config::directory_files(dir / "missing"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), dorvane::common_errors::Kind::CreateFileError);
}

}  // namespace
