// Copies of standbys, and offline copies on a later timeline, come up.
//
// Sources: a standby made by `replica` and one made by `pg_basebackup -R`, backed up in
// every form (direct plain and compressed, offline once stopped, streamed plain and
// compressed); the standbys archive nothing. Before any restore the primary crashes
// (`pg_ctl stop -m immediate`), so no copy can lean on it. Each copy is restored with
// no target, from the standby's own catalog, whose archive holds no WAL at all (the
// copy must promote as soon as it is consistent), and to a restore point past the
// backups through the primary's archive; each is followed until its recovery ends
// and must hold the rows of its point, as a primary of its own.
// Then a cluster on timeline 2, stopped and copied offline: `--timeline` and the
// latest timeline are judged for the copy as for any other. And an offline copy of a
// standby started, fed and stopped again during the copy is refused.
#include <sys/wait.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/cluster_forms.hpp"
#include "support/files.hpp"
#include "support/hold_point.hpp"
#include "support/poll.hpp"
#include "support/restored_cluster.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::testing::CommandResult;
using dorvane::testing::Form;
using dorvane::testing::form_name;
using dorvane::testing::History;
using dorvane::testing::StandbyMaker;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::table_fingerprint;

// The server stopped as a lost machine stops it: no checkpoint, no last WAL archived.
void crash(TestServer& server) {
    const auto stopped = server.run_as_postgres(
        {dorvane::testing::pg_bin("pg_ctl").string(), "stop", "-D", server.data_dir().string(), "-m", "immediate"});
    if (!stopped.ok()) {
        throw std::runtime_error("pg_ctl stop -m immediate failed: " + stopped.err);
    }
}

// Ends the current segment of `server` and waits until its archive holds it.
void archive_all(const TestServer& server) {
    const std::string last = server.psql("SELECT pg_walfile_name(pg_current_wal_lsn());");
    server.psql("SELECT pg_switch_wal();");
    if (!dorvane::testing::wait_until([&] {
            return server.psql("SELECT coalesce(last_archived_wal, '') FROM pg_stat_archiver;") >= last;
        })) {
        throw std::runtime_error("WAL not archived: " + last + "\n" + server.log_text());
    }
}

void wait_promoted(const TestServer& server) {
    if (!dorvane::testing::wait_until([&] { return server.psql("SELECT pg_is_in_recovery();") == "f"; })) {
        throw std::runtime_error("recovery did not end:\n" + server.log_text());
    }
}

Backup backed_up(const History& h, Form form, std::string* log = nullptr) {
    const auto made = dorvane::testing::dorvane_run(dorvane::testing::backup_args(h, form));
    if (!made.ok()) {
        throw std::runtime_error(std::string(form_name(form)) + " backup failed: " + made.err);
    }
    if (log != nullptr) {
        *log = made.err;
    }
    return dorvane::testing::newest_backup(h.backups());
}

std::optional<int> wait_for_end(pid_t pid) {
    int status = 0;
    if (dorvane::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(5),
                                     std::chrono::milliseconds(50))) {
        return status;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// An offline copy of the stopped `standby` while it is started, replays a row of its
// primary's and is stopped again: it still says "shut down in recovery", and, with no
// restartpoint due, at the same checkpoint; the copy is refused all the same.
void expect_refused_when_it_ran(History& standby, const History& primary) {
    TempDir tmp;
    dorvane::testing::HoldPoint hold(tmp.path(), "copy_start");
    const fs::path err = tmp / "backup.err";
    const pid_t backup = dorvane::testing::start_dorvane(
        {"backup", "--direct", "-D", standby.server.data_dir().string(), "-B", (tmp / "backups").string()}, err,
        {hold.env()});
    ASSERT_TRUE(hold.reached()) << dorvane::testing::read_file(err);
    standby.server.start();
    primary.server.psql("INSERT INTO t VALUES (900001, 'while the standby was copied');");
    const std::string rows = table_fingerprint(primary.server);
    EXPECT_TRUE(dorvane::testing::wait_until([&] { return table_fingerprint(standby.server) == rows; }));
    standby.server.stop();
    hold.release();
    const std::optional<int> status = wait_for_end(backup);
    const std::string log = dorvane::testing::read_file(err);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << log;
    const std::string ran = fmt::format("\"{}\" ran while it was copied", standby.server.data_dir().string());
    EXPECT_NE(log.find(ran), std::string::npos) << log;
}

struct Case {
    Form form;
    bool to_mark;  // to the restore point past the backups, else no target
};
constexpr std::array<Case, 9> k_cases{{
    {Form::Plain, false},
    {Form::Plain, true},
    {Form::Packed, false},
    {Form::Packed, true},
    {Form::Offline, false},
    {Form::Offline, true},
    {Form::Streamed, false},
    {Form::Streamed, true},
    {Form::StreamedPacked, false},
}};

void copies_of_a_standby_come_up(StandbyMaker maker) {
    History primary = dorvane::testing::archiving_history();
    History standby = dorvane::testing::standby_of(primary, maker);
    const std::string at_backups = table_fingerprint(primary.server);

    std::map<Form, Backup> backups;
    for (const Form form : {Form::Plain, Form::Packed, Form::Streamed, Form::StreamedPacked}) {
        std::string log;
        backups.emplace(form, backed_up(standby, form, &log));
        if (form == Form::Plain || form == Form::Packed) {
            // The standby archives nothing: its WAL comes from its own pg_wal.
            EXPECT_NE(log.find("is copied from its pg_wal into the backup"), std::string::npos) << log;
        }
    }
    standby.server.stop();
    backups.emplace(Form::Offline, backed_up(standby, Form::Offline));
    if (maker == StandbyMaker::Replica) {
        expect_refused_when_it_ran(standby, primary);
    }

    primary.server.psql("INSERT INTO t SELECT g, 'marked' FROM generate_series(100001, 100500) g;"
                        "SELECT pg_create_restore_point('marked');");
    const std::string at_mark = table_fingerprint(primary.server);
    primary.server.psql("INSERT INTO t SELECT g, 'late' FROM generate_series(200001, 200300) g;");
    archive_all(primary.server);
    crash(primary.server);

    for (const Case& c : k_cases) {
        SCOPED_TRACE(std::string(form_name(c.form)) + (c.to_mark ? ", to the restore point" : ", no target"));
        std::vector<std::string> options;
        if (c.to_mark) {
            options = {"--target-name", "marked", "--action", "promote", "--wal-directory",
                       primary.backups().string()};
        }
        TestServer copy = dorvane::testing::restore_and_start(standby.backups(), backups.at(c.form), options);
        EXPECT_EQ(table_fingerprint(copy), c.to_mark ? at_mark : at_backups);
        EXPECT_FALSE(fs::exists(copy.data_dir() / "standby.signal"));
        EXPECT_EQ(dorvane::testing::read_file(copy.data_dir() / "nxd.auto.conf").find("primary_conninfo"),
                  std::string::npos);
        copy.stop();
    }
}

TEST(StandbyCopies, OfAStandbyMadeByReplica) { copies_of_a_standby_come_up(StandbyMaker::Replica); }

TEST(StandbyCopies, OfAStandbyMadeByPgBasebackup) { copies_of_a_standby_come_up(StandbyMaker::BaseBackup); }

// A cluster on timeline 2 (a standby promoted) archiving into a catalog of its own,
// copied online and then, stopped, offline. The offline copy records its timeline:
// `--timeline 1` is refused; once a copy of the online backup promoted onto timeline
// 3 before the offline copy's checkpoint, the latest timeline is refused too, and
// the copy comes up on its own timeline, with or without recovery.
TEST(StandbyCopies, OfflineCopiesOnALaterTimeline) {
    History primary = dorvane::testing::archiving_history();
    History h = dorvane::testing::standby_of(primary, StandbyMaker::BaseBackup);
    h.server.append_conf({"archive_command = '" + dorvane::testing::dorvane_binary_for_postgres().string() +
                          " backup-wal -p %p -f %f -B " + h.backups().string() + "'"});
    h.server.reload();
    ASSERT_EQ(h.server.psql("SELECT pg_promote();"), "t");
    wait_promoted(h.server);
    crash(primary.server);
    h.server.psql("INSERT INTO t SELECT g, 'on timeline 2' FROM generate_series(5001, 5100) g;");
    const Backup online = backed_up(h, Form::Streamed);
    h.server.psql("INSERT INTO t SELECT g, 'before the stop' FROM generate_series(5101, 5200) g;");
    const std::string at_offline = table_fingerprint(h.server);
    archive_all(h.server);
    h.server.stop();
    const Backup offline = backed_up(h, Form::Offline);
    EXPECT_EQ(offline.stop_lsn_timeline(), 2u);
    EXPECT_FALSE(offline.start_lsn_value() || offline.stop_lsn_value());

    const auto refused = [&](const std::vector<std::string>& options, const std::string& says) {
        SCOPED_TRACE(options.front() + " " + options[1]);
        const TempDir root("dorvane-refused-");
        std::vector<std::string> args{"restore", "-B", h.backups().string(), "-i", offline.identifier().text(),
                                      "-D", (root / "data").string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto result = dorvane::testing::dorvane_run(args);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "data")));
    };
    refused({"--timeline", "1", "--immediate"}, "lies on timeline 2, after the timeline 1");

    {
        // A test copy of the online backup promotes onto timeline 3 and archives its
        // history into the same archive.
        TempDir root("dorvane-stray-");
        const auto restored = dorvane::testing::dorvane_as_postgres(
            {"restore", "-B", h.backups().string(), "-i", online.identifier().text(), "-D", (root / "data").string()});
        ASSERT_TRUE(restored.ok()) << restored.err;
        TestServer stray = TestServer::adopt(std::move(root));
        stray.start();
        wait_promoted(stray);
        ASSERT_TRUE(dorvane::testing::wait_until([&] { return fs::exists(h.backups() / "wal" / "00000003.history"); }))
            << stray.log_text();
        stray.stop();
    }
    refused({"--target-lsn", "latest"}, "Timeline 3 (latest) does not contain backup " + offline.identifier().text());

    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--target-lsn", "latest", "--timeline", "current"}}) {
        SCOPED_TRACE(options.empty() ? "no target" : "latest on its own timeline");
        TestServer copy = dorvane::testing::restore_and_start(h.backups(), offline, options);
        EXPECT_EQ(table_fingerprint(copy), at_offline);
        copy.stop();
    }
}

}  // namespace
