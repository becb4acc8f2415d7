// The clean-up script that README.md tells administrators to run from cron, run as it
// stands there (only its two paths changed) on a cluster that lives through a timeline
// switch: backups on timeline 1, a disaster restore of an older backup promoted to
// timeline 2 while a later backup of timeline 1 lies past the switch, backups on
// timeline 2. Each window starts after the switch; every point of it must stay
// restorable, and a restore to its first point and to its last holds the rows the
// cluster held then.
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/cluster_forms.hpp"
#include "support/files.hpp"
#include "support/restored_cluster.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::testing::CommandResult;
using dorvane::testing::History;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::table_fingerprint;

// The script as README.md shows it, with the program and the backups directory it
// names replaced by these.
std::string readme_cleanup_script(const fs::path& program, const fs::path& backups) {
    const std::string readme = dorvane::testing::read_file(fs::path(DORVANE_SOURCE_DIR) / "README.md");
    const std::string opening = "```\n#!/bin/sh\n# dorvane-cleanup";
    const std::size_t start = readme.find(opening);
    if (start == std::string::npos) {
        throw std::runtime_error("README.md shows no dorvane-cleanup script");
    }
    const std::size_t end = readme.find("\n```", start + 4);
    std::string script = readme.substr(start + 4, end + 1 - (start + 4));
    const auto replace_once = [&](const std::string& from, const std::string& to) {
        const std::size_t at = script.find(from);
        if (at == std::string::npos || script.find(from, at + 1) != std::string::npos) {
            throw std::runtime_error("the README's script does not set \"" + from + "\" once");
        }
        script.replace(at, from.size(), to);
    };
    replace_once("\ndorvane=/usr/local/bin/dorvane\n", "\ndorvane=" + program.string() + "\n");
    replace_once("\nbackups=/srv/backups\n", "\nbackups=" + backups.string() + "\n");
    return script;
}

// A moment in the middle of `k_quiet` in which nothing is written; returns when that
// has passed. A window made to start at it starts there give or take half of it.
struct Moment {
    double epoch = 0;  // seconds since 1970, with fractions
    std::string time;  // as --target-time takes it, in UTC
    std::string rows;  // the fingerprint of `t` then
};
constexpr auto k_quiet = std::chrono::seconds(10);

Moment quiet_moment(const TestServer& server) {
    Moment m;
    m.rows = table_fingerprint(server);
    const std::string row = server.psql(
        "SELECT extract(epoch FROM clock_timestamp() + interval '5 s') || '|' || "
        "to_char((clock_timestamp() + interval '5 s') AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || '+00:00';");
    m.epoch = std::stod(row.substr(0, row.find('|')));
    m.time = row.substr(row.find('|') + 1);
    std::this_thread::sleep_for(k_quiet);
    return m;
}

// Runs the script as the server's user, as cron does (no terminal, a bare PATH), with
// a window that begins at `start`.
CommandResult run_cleanup(const fs::path& script, const Moment& start) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string days = fmt::format("{:.9f}", (now - start.epoch) / 86400.0);
    return dorvane::testing::run_as_postgres({"/bin/sh", script.string(), days},
                                             {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}});
}

std::set<std::string> identifiers(const fs::path& backups) {
    std::set<std::string> out;
    auto catalog = dorvane::catalog::Catalog::load_or_create(backups, false, true);
    if (!catalog) {
        throw std::runtime_error("catalog not loaded");
    }
    for (const auto& [id, record] : catalog->backups) {
        out.insert(id.text());
    }
    return out;
}

Backup direct_backup(const TestServer& server, const fs::path& backups) {
    std::vector<std::string> args{"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string(), "-f"};
    const auto connection = dorvane::testing::connection_options(server);
    args.insert(args.end(), connection.begin(), connection.end());
    const auto made = dorvane::testing::dorvane_run(args);
    if (!made.ok()) {
        throw std::runtime_error("backup failed: " + made.err);
    }
    return dorvane::testing::newest_backup(backups);
}

Backup streamed_backup(const TestServer& server, const fs::path& backups) {
    const auto made = dorvane::testing::stream_backup(server, backups, {"-c"});
    if (!made.ok()) {
        throw std::runtime_error("backup failed: " + made.err);
    }
    return dorvane::testing::newest_backup(backups);
}

void insert_rows(const TestServer& server, const std::string& what) {
    server.psql("INSERT INTO t SELECT m + g, '" + what + "' FROM (SELECT max(id) AS m FROM t) x, "
                "generate_series(1, 100) g;");
}

// A restore of `backup` to `options`, started and promoted: the rows of `t` it holds.
std::string restored_rows(const fs::path& backups, const Backup& backup, std::vector<std::string> options) {
    const TestServer copy = dorvane::testing::restore_and_start(backups, backup, std::move(options));
    return table_fingerprint(copy);
}

TEST(CleanupScript, KeepsEveryPointOfItsWindowAcrossATimelineSwitch) {
    History h = dorvane::testing::archiving_history();
    const fs::path backups = h.backups();

    // Timeline 1: B0, B1, the point the disaster restore goes back to, B2 past it.
    const Backup b0 = direct_backup(h.server, backups);
    insert_rows(h.server, "after b0");
    const Backup b1 = direct_backup(h.server, backups);
    insert_rows(h.server, "before the fork");
    h.server.psql("SELECT pg_create_restore_point('fork');");
    insert_rows(h.server, "abandoned");
    const Backup b2 = streamed_backup(h.server, backups);
    insert_rows(h.server, "abandoned too");
    dorvane::testing::archive_current_wal(h.server);
    h.server.stop();

    // The restore of B1 to that point becomes the primary on timeline 2, archiving
    // into the same backups directory.
    TempDir root = dorvane::testing::restore_backup(backups, b1, {"--target-name", "fork", "--action", "promote"});
    fs::remove(root / "data" / "postmaster.pid");
    TestServer primary = TestServer::adopt(std::move(root));
    dorvane::testing::start_out_of_recovery(primary);
    ASSERT_EQ(primary.psql("SELECT timeline_id FROM pg_control_checkpoint();"), "2");
    insert_rows(primary, "timeline 2");
    const Moment first = quiet_moment(primary);
    insert_rows(primary, "in the first window");
    const Backup b3 = streamed_backup(primary, backups);
    insert_rows(primary, "after b3");
    const Moment second = quiet_moment(primary);
    insert_rows(primary, "in the second window");
    const Backup b4 = direct_backup(primary, backups);
    insert_rows(primary, "last");
    const std::string last_rows = table_fingerprint(primary);
    dorvane::testing::archive_current_wal(primary);

    // The list tells each backup's timeline and where it starts and ends.
    const auto listed = dorvane::testing::dorvane_run({"list", "-B", backups.string(), "--json"});
    ASSERT_TRUE(listed.ok()) << listed.err;
    const auto catalog = dorvane::catalog::Catalog::load_or_create(backups, false, true);
    ASSERT_TRUE(catalog.has_value());
    const auto entries = nlohmann::json::parse(listed.out);
    ASSERT_EQ(entries.size(), 5U) << listed.out;
    for (const auto& entry : entries) {
        const std::string id = entry["identifier"];
        SCOPED_TRACE(id);
        const bool second_timeline = id == b3.identifier().text() || id == b4.identifier().text();
        EXPECT_EQ(entry["timeline"], second_timeline ? 2 : 1);
        const Backup* record = catalog->backup(dorvane::catalog::backup::Identifier(id));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(entry["start_lsn"], record->start_lsn_value()->to_string());
        EXPECT_EQ(entry["stop_lsn"], record->stop_lsn_value()->to_string());
    }

    const fs::path script = h.server.root() / "dorvane-cleanup";
    dorvane::testing::write_file(script,
                                 readme_cleanup_script(dorvane::testing::dorvane_binary_for_postgres(), backups));
    dorvane::testing::chown_to_postgres(script);

    // A window from the first quiet moment: timeline 2 has no backup before it, so its
    // first points start from B1; B2 lies on timeline 1 past the switch and serves only
    // timeline 1; B0 is needed by no point.
    const auto first_run = run_cleanup(script, first);
    ASSERT_TRUE(first_run.ok()) << first_run.out << first_run.err;
    EXPECT_EQ(identifiers(backups), (std::set<std::string>{b1.identifier().text(), b2.identifier().text(),
                                                           b3.identifier().text(), b4.identifier().text()}));
    const auto refused = dorvane::testing::dorvane_as_postgres({"restore", "-B", backups.string(), "-i",
                                                                b2.identifier().text(), "-D",
                                                                (h.server.root() / "refused").string(),
                                                                "--target-time", first.time});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("its history leaves timeline 1"), std::string::npos) << refused.err;
    EXPECT_EQ(restored_rows(backups, b1, {"--target-time", first.time, "--action", "promote"}), first.rows);

    // A window from the second quiet moment: B3 of timeline 2 ended before it, so the
    // cluster had left timeline 1 by then, and B3 and B4 serve every point.
    const auto second_run = run_cleanup(script, second);
    ASSERT_TRUE(second_run.ok()) << second_run.out << second_run.err;
    EXPECT_EQ(identifiers(backups), (std::set<std::string>{b3.identifier().text(), b4.identifier().text()}));
    EXPECT_EQ(restored_rows(backups, b3, {"--target-time", second.time, "--action", "promote"}), second.rows);
    EXPECT_EQ(restored_rows(backups, b4, {"--target-lsn", "latest"}), last_rows);
}

}  // namespace
