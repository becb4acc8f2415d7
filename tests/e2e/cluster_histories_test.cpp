// Clusters with a past, backed up in every form and brought back in every way: each
// copy is started and must hold the rows of the point it was restored to.
//
// Histories: a fresh cluster; one that this program restored and that was then
// promoted, once or twice (its "nxd.auto.conf" includes "dorvane.conf", which still
// holds that restore's recovery target); a standby made by `pg_basebackup -R` and
// promoted (its "postgresql.auto.conf" names its old primary); one with recovery
// settings of its own set by ALTER SYSTEM; one whose "postgresql.conf" does not read
// "nxd.auto.conf"; one with a permanent replication slot and a tablespace; one with
// links in its data directory that lead nowhere; one with recovery settings wherever
// the server reads them. Each is stopped, copied offline and
// started again before it is copied online.
// Forms: direct plain and compressed, offline, streamed plain and compressed.
// Targets: none, a time, a transaction, a restore point, a log position, the end of
// the backup, the end of the archive. Then a standby made with `replica`, and, for
// the restored history, a restore onto another host.
//
// Each history is restored once to each target kind: its offline copy without a
// target (no recovery at all), its online copies in turn to the others (each history
// starts the turn at another form), and one offline copy to a target besides.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/cluster_forms.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/remote_cluster.hpp"
#include "support/restored_cluster.hpp"
#include "support/run_dorvane.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::testing::archiving_history;
using dorvane::testing::backup_args;
using dorvane::testing::CommandResult;
using dorvane::testing::Form;
using dorvane::testing::form_name;
using dorvane::testing::History;
using dorvane::testing::relocations;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::table_fingerprint;

enum class Target { None, Time, Xid, Name, Lsn, Immediate, Latest };
constexpr std::array<Target, 7> k_targets{Target::None, Target::Time,      Target::Xid,   Target::Name,
                                          Target::Lsn,  Target::Immediate, Target::Latest};

const char* target_name(Target target) {
    switch (target) {
        case Target::None: return "no target";
        case Target::Time: return "time";
        case Target::Xid: return "transaction";
        case Target::Name: return "restore point";
        case Target::Lsn: return "log position";
        case Target::Immediate: return "immediate";
        case Target::Latest: return "latest";
    }
    return "";
}

History fresh() { return archiving_history(); }

// The lines of a copy's "nxd.auto.conf" that include "dorvane.conf".
std::size_t settings_includes(const TestServer& server) {
    const std::string text = dorvane::testing::read_file(server.data_dir() / "nxd.auto.conf");
    std::size_t count = 0;
    for (std::size_t at = text.find("include = 'dorvane.conf'"); at != std::string::npos;
         at = text.find("include = 'dorvane.conf'", at + 1)) {
        ++count;
    }
    return count;
}

// Waits until `server` has left recovery (it promoted).
void wait_promoted(const TestServer& server) {
    if (!dorvane::testing::wait_until([&] { return server.psql("SELECT pg_is_in_recovery();") == "f"; })) {
        throw std::runtime_error("recovery did not end:\n" + server.log_text());
    }
}

// A cluster restored by this program to the end of a backup of `origin` and promoted,
// that then archives into a catalog of its own: its "dorvane.conf" keeps that
// restore's target.
History promoted_copy_of(const History& origin) {
    std::vector<std::string> args{"backup", "--direct", "-D", origin.server.data_dir().string(), "-B",
                                  origin.backups().string(), "-f"};
    const auto connection = dorvane::testing::connection_options(origin.server);
    args.insert(args.end(), connection.begin(), connection.end());
    const auto made = dorvane::testing::dorvane_run(args);
    if (!made.ok()) {
        throw std::runtime_error("backup failed: " + made.err);
    }
    TempDir root("dorvane-history-");
    const auto restored = dorvane::testing::dorvane_run(
        {"restore", "-B", origin.backups().string(), "-i",
         dorvane::testing::newest_backup(origin.backups()).identifier().text(), "-D", (root / "data").string(),
         "--immediate", "--action", "promote"});
    if (!restored.ok()) {
        throw std::runtime_error("restore failed: " + restored.err);
    }
    TestServer server = TestServer::adopt(std::move(root));
    const fs::path backups = dorvane::testing::postgres_backups_dir(server);
    server.append_conf({"archive_command = '" + dorvane::testing::dorvane_binary_for_postgres().string() +
                        " backup-wal -p %p -f %f -B " + backups.string() + "'"});
    server.start();
    wait_promoted(server);
    server.psql("INSERT INTO t SELECT m + g, 'promoted' FROM (SELECT max(id) AS m FROM t) x, "
                "generate_series(1, 100) g;");
    return History{std::move(server)};
}

// `generations` restores in a row, each of the copy before.
History restored_and_promoted(int generations = 1) {
    if (generations == 0) {
        return archiving_history();
    }
    const History origin = restored_and_promoted(generations - 1);
    return promoted_copy_of(origin);
}

// A standby made by `pg_basebackup -R` of another server, promoted when that server
// went: its "postgresql.auto.conf" still names the old primary.
History promoted_standby_of_another() {
    TempDir root("dorvane-history-");
    {
        const History old = archiving_history();
        dorvane::testing::chown_to_postgres(root.path());
        const std::vector<std::string> argv{dorvane::testing::pg_bin("pg_basebackup").string(), "-D",
                                            (root / "data").string(), "-R", "-X", "stream", "-c", "fast", "-d",
                                            old.server.conninfo()};
        const auto made = dorvane::testing::run_as_postgres(argv);
        if (!made.ok()) {
            throw std::runtime_error("pg_basebackup failed: " + made.err);
        }
    }
    TestServer server = TestServer::adopt(std::move(root));
    const fs::path backups = dorvane::testing::postgres_backups_dir(server);
    server.append_conf({"archive_command = '" + dorvane::testing::dorvane_binary_for_postgres().string() +
                        " backup-wal -p %p -f %f -B " + backups.string() + "'"});
    server.start();
    if (server.psql("SELECT pg_promote();") != "t") {
        throw std::runtime_error("promotion failed:\n" + server.log_text());
    }
    wait_promoted(server);
    server.psql("INSERT INTO t SELECT g, 'promoted' FROM generate_series(5001, 5100) g;");
    return History{std::move(server)};
}

// A cluster whose "postgresql.auto.conf" holds a restore command of another tool and
// a recovery target, set by ALTER SYSTEM (a primary does not use them).
History with_recovery_settings_of_its_own() {
    History h = archiving_history();
    h.server.psql("ALTER SYSTEM SET restore_command = 'cp /nonexistent/%f %p';");
    h.server.psql("ALTER SYSTEM SET recovery_target_name = 'never_made';");
    return h;
}

// A cluster set up without the line that reads "nxd.auto.conf".
History without_auto_conf_include() {
    History h = archiving_history();
    h.server.remove_conf_line("include_if_exists = 'nxd.auto.conf'");
    h.server.restart();
    return h;
}

History with_slot_and_tablespace() {
    History h = archiving_history();
    const fs::path location = h.server.root() / "ts";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    h.server.psql("CREATE TABLESPACE ts LOCATION '" + location.string() + "';"
                  "CREATE TABLE in_ts TABLESPACE ts AS SELECT g AS id FROM generate_series(1, 700) g;"
                  "SELECT pg_create_physical_replication_slot('kept_slot', true);");
    h.tablespaces.push_back(location);
    return h;
}

// The places outside "postgresql.auto.conf" where a server reads settings after
// those a restore or replica writes (its "postgresql.conf" after the include of
// "nxd.auto.conf", a file that includes, a directory it includes, a file that
// "postgresql.auto.conf" includes), relative to the data directory.
const std::vector<std::string> k_settings_places{"postgresql.conf", "site.conf", "conf.d/50-recovery.conf",
                                                 "auto_extra.conf"};

// Recovery settings that each keep a copy from coming up when they win over its own:
// a restore command that finds nothing, a second recovery target, a shutdown at the
// target, a primary that does not answer. A primary does not use them.
const std::vector<std::string> k_foreign_recovery_settings{
    "restore_command = 'cp /nonexistent/%f %p'",
    "recovery_target_name = 'never_made'",
    "recovery_target_action = 'shutdown'",
    "primary_conninfo = 'host=127.0.0.1 port=1 user=nxd connect_timeout=2'",
};

// A cluster with those settings in every one of those places, restarted with them.
History with_recovery_settings_wherever_the_server_reads_them() {
    History h = archiving_history();
    const fs::path data = h.server.data_dir();
    h.server.append_conf(k_foreign_recovery_settings);
    h.server.append_conf({"include = 'site.conf'", "include_dir = 'conf.d'"});
    std::string settings;
    for (const std::string& line : k_foreign_recovery_settings) {
        settings += line + "\n";
    }
    fs::create_directory(data / "conf.d");
    dorvane::testing::write_file(data / "site.conf", settings);
    dorvane::testing::write_file(data / "conf.d" / "50-recovery.conf", settings);
    dorvane::testing::write_file(data / "auto_extra.conf", settings);
    dorvane::testing::write_file(data / "postgresql.auto.conf",
                                 dorvane::testing::read_file(data / "postgresql.auto.conf") +
                                     "include = 'auto_extra.conf'\n");
    for (const fs::path& made : {data / "conf.d", data / "site.conf", data / "conf.d" / "50-recovery.conf",
                                data / "auto_extra.conf", data / "postgresql.auto.conf"}) {
        dorvane::testing::chown_to_postgres(made);
    }
    h.server.restart();
    return h;
}

// The links the history below keeps in its data directory, and what each leads to.
const std::vector<std::pair<std::string, std::string>> k_dangling_links{
    {"old.conf", "/nonexistent/old.conf"},
    {"conf.d/site.conf", "gone.conf"},
};

History with_dangling_links() {
    History h = archiving_history();
    const fs::path data = h.server.data_dir();
    fs::create_directory(data / "conf.d");
    for (const auto& [link, target] : k_dangling_links) {
        fs::create_symlink(target, data / link);
    }
    dorvane::testing::chown_to_postgres(data / "conf.d");
    return h;
}

// The backups of one history, and the rows and targets of the points a copy of them
// can be restored to.
struct Backups {
    std::map<Form, Backup> made;
    std::map<Form, std::string> logs;
    std::string at_backups;  // when every backup was taken
    std::string at_mark;     // a transaction later, at the time, name and position below
    std::string at_end;      // once more later: the end of the archive
    std::string time;
    std::string xid;
    std::string lsn;
};

// Stops the cluster, copies it offline, starts it again and copies it in every online
// form, with no change in between; then writes the marked transaction and one more,
// and archives all.
Backups back_up_in_every_form(History& h) {
    Backups out;
    out.at_backups = table_fingerprint(h.server);
    const auto record = [&](Form form, const CommandResult& made) {
        if (!made.ok()) {
            throw std::runtime_error(std::string(form_name(form)) + " backup failed: " + made.err);
        }
        const Backup backup = dorvane::testing::newest_backup(h.backups());
        EXPECT_TRUE(backup.status().is_done()) << form_name(form);
        out.made.emplace(form, backup);
        out.logs.emplace(form, made.err);
    };
    h.server.stop();
    record(Form::Offline, dorvane::testing::dorvane_run(backup_args(h, Form::Offline)));
    h.server.start();
    for (const Form form : {Form::Plain, Form::Packed, Form::Streamed, Form::StreamedPacked}) {
        record(form, dorvane::testing::dorvane_run(backup_args(h, form)));
    }

    out.xid = h.server.psql("INSERT INTO t SELECT g, 'marked' FROM generate_series(100001, 100500) g;"
                            "SELECT txid_current();");
    out.at_mark = table_fingerprint(h.server);
    h.server.psql("SELECT pg_create_restore_point('marked');");
    out.lsn = h.server.psql("SELECT pg_current_wal_lsn();");
    out.time = h.server.psql("SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC', "
                             "'YYYY-MM-DD HH24:MI:SS.US') || '+00:00';");
    h.server.psql("INSERT INTO t SELECT g, 'late' FROM generate_series(200001, 200300) g;");
    out.at_end = table_fingerprint(h.server);
    const std::string last = h.server.psql("SELECT pg_walfile_name(pg_current_wal_lsn());");
    h.server.psql("SELECT pg_switch_wal();");
    if (!dorvane::testing::wait_until([&] {
            return h.server.psql("SELECT coalesce(last_archived_wal, '') FROM pg_stat_archiver;") >= last;
        })) {
        throw std::runtime_error("WAL not archived: " + last + "\n" + h.server.log_text());
    }
    return out;
}

// The options of a restore to `target`, and the rows the copy must then hold.
std::pair<std::vector<std::string>, std::string> restore_to(Target target, const Backups& b) {
    const auto promoted = [](std::vector<std::string> options) {
        options.insert(options.end(), {"--action", "promote"});
        return options;
    };
    switch (target) {
        case Target::None: return {{}, b.at_backups};
        case Target::Time: return {promoted({"--target-time", b.time}), b.at_mark};
        case Target::Xid: return {promoted({"--target-xid", b.xid}), b.at_mark};
        case Target::Name: return {promoted({"--target-name", "marked"}), b.at_mark};
        case Target::Lsn: return {promoted({"--target-lsn", b.lsn}), b.at_mark};
        case Target::Immediate: return {promoted({"--immediate"}), b.at_backups};
        case Target::Latest: return {{"--target-lsn", "latest"}, b.at_end};
    }
    return {};
}

// Each target kind once: no target on the offline copy (it needs no recovery at all),
// the others on the online forms in turn from the `first` one on, then `extra`.
std::vector<std::pair<Form, Target>> pairing(std::size_t first, std::vector<std::pair<Form, Target>> extra = {}) {
    constexpr std::array<Form, 4> k_online{Form::Plain, Form::Packed, Form::Streamed, Form::StreamedPacked};
    std::vector<std::pair<Form, Target>> out{{Form::Offline, Target::None}};
    for (std::size_t i = 1; i < k_targets.size(); ++i) {
        out.emplace_back(k_online[(first + i - 1) % k_online.size()], k_targets[i]);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The history with a tablespace (and a slot): the copy holds the tablespace's rows and
// no slot, which would hold WAL back on it for ever.
void expect_tablespace_without_slot(const TestServer& copy, const History& h) {
    if (!h.tablespaces.empty()) {
        EXPECT_EQ(copy.psql("SELECT count(*) FROM in_ts;"), "700");
        EXPECT_EQ(copy.psql("SELECT count(*) FROM pg_replication_slots;"), "0");
    }
}

// No line of the copy's "postgresql.auto.conf" sets what a restore or replica wrote.
void expect_no_recovery_setting_of_the_source(const TestServer& copy) {
    const std::string text = dorvane::testing::read_file(copy.data_dir() / "postgresql.auto.conf");
    for (const std::string name : {"restore_command", "recovery_target_name", "primary_conninfo"}) {
        EXPECT_FALSE(text.starts_with(name) || text.find("\n" + name) != std::string::npos) << name << ":\n" << text;
    }
}

void restore_every_way(const History& h, const Backups& b, const std::vector<std::pair<Form, Target>>& cases) {
    for (const auto& [form, target] : cases) {
        SCOPED_TRACE(std::string(form_name(form)) + ", " + target_name(target));
        auto [options, rows] = restore_to(target, b);
        const TempDir places("dorvane-places-");
        dorvane::testing::chown_to_postgres(places.path());
        const auto moved = relocations(h, places.path());
        options.insert(options.end(), moved.begin(), moved.end());
        TestServer copy = dorvane::testing::restore_and_start(h.backups(), b.made.at(form), options);
        EXPECT_EQ(table_fingerprint(copy), rows);
        expect_tablespace_without_slot(copy, h);
        // One include line however many restores came before; none of the source's
        // own recovery settings left to override the restore's.
        EXPECT_EQ(settings_includes(copy),
                  form == Form::Offline && target == Target::None ? settings_includes(h.server) : 1u);
        if (form != Form::Offline || target != Target::None) {
            expect_no_recovery_setting_of_the_source(copy);
        }
        copy.stop();  // a clean stop is quicker than the fixture's immediate one
    }
}

// A standby of the history follows it: it stays in recovery and shows rows written
// on its primary after it was made.
void make_standby(const History& h) {
    TempDir root("dorvane-standby-");
    const TempDir places("dorvane-places-");
    dorvane::testing::chown_to_postgres(root.path());
    std::vector<std::string> args{"replica", "-D", (root / "data").string(), "-f"};
    const auto connection = dorvane::testing::connection_options(h.server);
    args.insert(args.end(), connection.begin(), connection.end());
    const auto moved = relocations(h, places.path());
    args.insert(args.end(), moved.begin(), moved.end());
    const auto made = dorvane::testing::dorvane_as_postgres(args);
    ASSERT_TRUE(made.ok()) << made.err;
    dorvane::testing::chown_to_postgres(places.path());
    TestServer standby = TestServer::adopt(std::move(root));
    standby.start();
    h.server.psql("INSERT INTO t VALUES (300001, 'after the standby');");
    const std::string rows = table_fingerprint(h.server);
    EXPECT_TRUE(dorvane::testing::wait_until([&] { return table_fingerprint(standby) == rows; }))
        << standby.log_text();
    EXPECT_EQ(standby.psql("SELECT pg_is_in_recovery();"), "t") << standby.log_text();
    expect_tablespace_without_slot(standby, h);
    expect_no_recovery_setting_of_the_source(standby);
    standby.stop();
}

// Every copy of the history above, in every form, with no target and with one: the
// restore names each line of the source's it commented out, and the copy comes up
// promoted with the rows of its point.
void restore_past_foreign_settings(const Backups& b, const fs::path& backups) {
    for (const Form form : dorvane::testing::k_forms) {
        for (const Target target : {Target::None, Target::Xid}) {
            SCOPED_TRACE(std::string(form_name(form)) + ", " + target_name(target));
            auto [options, rows] = restore_to(target, b);
            TempDir root("dorvane-restored-");
            std::vector<std::string> args{"restore", "-B", backups.string(), "-i", b.made.at(form).identifier().text(),
                                          "-D", (root / "data").string()};
            args.insert(args.end(), options.begin(), options.end());
            const auto restored = dorvane::testing::dorvane_as_postgres(args);
            ASSERT_TRUE(restored.ok()) << restored.err;
            for (const std::string& place : k_settings_places) {
                const std::string named = fmt::format("\"{}\", line ", (root / "data" / place).string());
                EXPECT_NE(restored.err.find(named), std::string::npos)
                    << place << ":\n" << restored.err;
            }
            std::size_t warned = 0;
            for (std::size_t at = restored.err.find("would take precedence"); at != std::string::npos;
                 at = restored.err.find("would take precedence", at + 1)) {
                ++warned;
            }
            EXPECT_EQ(warned, k_settings_places.size() * k_foreign_recovery_settings.size()) << restored.err;
            TestServer copy = dorvane::testing::start_restored(std::move(root));
            EXPECT_EQ(table_fingerprint(copy), rows);
            copy.stop();
        }
    }
}

// Restores onto another host (the sshd fixture's private file system), started there.
void restore_remotely(const Backups& b, const fs::path& backups, const std::vector<std::pair<Form, Target>>& cases) {
    using dorvane::testing::SshServer;
    auto started = SshServer::start({.path_prefix = {dorvane::testing::dorvane_binary_for_postgres().parent_path()}});
    if (!started || (*started)->user() != "postgres") {
        GTEST_SKIP() << "another host's file system needs root and an SSH server";
    }
    const SshServer& host = **started;
    const dorvane::testing::SshClientHome home;
    home.write_known_hosts({host.known_hosts_line("ed25519")});
    const dorvane::testing::SshAgent agent({host.authorized_key()});
    const TempDir temp("dorvane-localtmp-");
    int n = 0;
    for (const auto& [form, target] : cases) {
        SCOPED_TRACE(std::string("remote, ") + form_name(form) + ", " + target_name(target));
        const fs::path root = host.remote_root() / ("restored-" + std::to_string(n++));
        (void)host.remote_text("install -d -o postgres -g postgres \"$1\"", {root.string()});
        auto [options, rows] = restore_to(target, b);
        std::vector<std::string> args{"restore", "-B", backups.string(), "-i", b.made.at(form).identifier().text(),
                                      "-D", (root / "data").string(), "-C", host.user() + "@" + host.address()};
        args.insert(args.end(), options.begin(), options.end());
        const auto restored = dorvane::testing::run_dorvane_clean(
            args, {{"HOME", home.path().string()}, {"SSH_AUTH_SOCK", agent.socket().string()},
                   {"TMPDIR", temp.path().string()}});
        ASSERT_TRUE(restored.ok()) << restored.err;
        const auto copy = dorvane::testing::RemoteCluster::start(host, root / "data");
        EXPECT_EQ(copy.psql("SELECT count(*) || ':' || coalesce(md5(string_agg(x::text, ',' ORDER BY x.id)), '') "
                            "FROM t x;"),
                  rows);
    }
}

// Recovery inputs that cannot give a copy that starts are refused before anything is
// made. The history's backups lie on timeline 2.
void expect_refusals(const History& h, const Backups& b) {
    const Backup& backup = b.made.at(Form::Streamed);
    ASSERT_EQ(backup.stop_lsn_timeline(), 2u);
    const std::string tomorrow = h.server.psql(
        "SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC' + interval '1 day', 'YYYY-MM-DD HH24:MI:SS') || '+00';");
    const std::string utc_now = h.server.psql(
        "SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC' - interval '1 minute', 'YYYY-MM-DD HH24:MI:SS');");
    struct Case {
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        const char* says;
    };
    const std::vector<Case> cases{
        {{"--target-time", tomorrow}, {}, "later than now"},
        // A UTC time given without its zone, read in New York: hours ahead.
        {{"--target-time", utc_now}, {{"TZ", "America/New_York"}}, "later than now"},
        {{"--timeline", "1"}, {}, "lies on timeline 2, after the timeline 1"},
        {{"--timeline", "7", "--target-lsn", "latest"}, {}, "holds no history file of timeline 7"},
        {{"--timeline", "LATEST"}, {}, "give current, latest or a timeline number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front() + " " + c.options[1]);
        const TempDir root("dorvane-refused-");
        const fs::path target = root / "data";
        std::vector<std::string> args{"restore", "-B", h.backups().string(), "-i", backup.identifier().text(),
                                      "-D", target.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto refused = dorvane::testing::dorvane_run(args, c.env);
        EXPECT_EQ(refused.exit_code, 1) << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
}

// A test copy started with archiving on promotes and archives a timeline of its own
// into the archive of its source. A restore to the latest timeline says it follows
// that one; `--timeline current` stays on the source's and holds its later rows.
void follow_a_stray_timeline(const History& h, const Backups& b) {
    const Backup& backup = b.made.at(Form::Streamed);
    ASSERT_EQ(backup.stop_lsn_timeline(), 1u);
    {
        TempDir root("dorvane-stray-");
        const auto restored = dorvane::testing::dorvane_as_postgres(
            {"restore", "-B", h.backups().string(), "-i", backup.identifier().text(), "-D", (root / "data").string()});
        ASSERT_TRUE(restored.ok()) << restored.err;
        TestServer stray = TestServer::adopt(std::move(root));
        stray.start();
        wait_promoted(stray);
        ASSERT_TRUE(dorvane::testing::wait_until([&] { return fs::exists(h.backups() / "wal" / "00000002.history"); }))
            << stray.log_text();
        stray.stop();
    }
    h.server.psql("INSERT INTO t VALUES (400001, 'after the stray copy');");
    const std::string rows = table_fingerprint(h.server);
    const std::string last = h.server.psql("SELECT pg_walfile_name(pg_current_wal_lsn());");
    h.server.psql("SELECT pg_switch_wal();");
    ASSERT_TRUE(dorvane::testing::wait_until([&] {
        return h.server.psql("SELECT coalesce(last_archived_wal, '') FROM pg_stat_archiver;") >= last;
    }));

    const TempDir root("dorvane-latest-");
    const auto latest = dorvane::testing::dorvane_as_postgres({"restore", "-B", h.backups().string(), "-i",
                                                               backup.identifier().text(), "-D",
                                                               (root / "data").string(), "--target-lsn", "latest"});
    ASSERT_TRUE(latest.ok()) << latest.err;
    EXPECT_NE(latest.err.find("recovery follows timelines 1, 2 to the end of the archive. To stay on the backup's "
                              "own timeline, restore with --timeline current"),
              std::string::npos)
        << latest.err;
    TestServer copy = dorvane::testing::restore_and_start(h.backups(), backup,
                                                          {"--target-lsn", "latest", "--timeline", "current"});
    EXPECT_EQ(table_fingerprint(copy), rows);
    copy.stop();
}

TEST(ClusterHistories, Fresh) {
    History h = fresh();
    const Backups b = back_up_in_every_form(h);
    restore_every_way(h, b, pairing(0, {{Form::Offline, Target::Xid}}));
    make_standby(h);
}

// The include line of the earlier restore is in every copy, the settings file in
// none: a copy that needs no recovery gets it empty, so it starts; a standby does not
// take up the old target (it would promote itself at once).
TEST(ClusterHistories, RestoredAndPromoted) {
    History h = restored_and_promoted();
    const Backups b = back_up_in_every_form(h);
    restore_every_way(h, b, pairing(1));
    make_standby(h);
    restore_remotely(b, h.backups(), {{Form::Offline, Target::None}});
}

// Three generations: the history's own "nxd.auto.conf" holds one include line, and
// so does every copy of it.
TEST(ClusterHistories, RestoredTwiceAndPromoted) {
    History h = restored_and_promoted(2);
    EXPECT_EQ(settings_includes(h.server), 1u);
    const Backups b = back_up_in_every_form(h);
    restore_every_way(h, b, pairing(3));
    make_standby(h);
}

// Its "postgresql.auto.conf" names the server it once followed: a standby made of it
// streams from it all the same, and every copy starts.
TEST(ClusterHistories, PromotedStandbyOfAnother) {
    History h = promoted_standby_of_another();
    const Backups b = back_up_in_every_form(h);
    restore_every_way(h, b, pairing(0));
    make_standby(h);
    expect_refusals(h, b);
}

// Its own restore command and recovery target would win over the restore's: every
// copy starts all the same.
TEST(ClusterHistories, WithRecoverySettingsOfItsOwn) {
    History h = with_recovery_settings_of_its_own();
    const Backups b = back_up_in_every_form(h);
    restore_every_way(h, b, pairing(1));
    make_standby(h);
    follow_a_stray_timeline(h, b);
}

// Every backup warns (but a compressed stream, which is not looked into), and every
// copy and standby is made to read its settings.
TEST(ClusterHistories, WithoutTheAutoConfInclude) {
    History h = without_auto_conf_include();
    const Backups b = back_up_in_every_form(h);
    for (const Form form : {Form::Plain, Form::Packed, Form::Offline, Form::Streamed}) {
        EXPECT_NE(b.logs.at(form).find("postgresql.conf\" does not include nxd.auto.conf"), std::string::npos)
            << form_name(form) << ": " << b.logs.at(form);
    }
    restore_every_way(h, b, pairing(2));
    make_standby(h);
}

// Its recovery settings stand wherever the server reads them after those of a
// restore or replica, each enough to keep a copy down: every copy comes up all the
// same, on this host and on another, and a standby follows it.
TEST(ClusterHistories, WithRecoverySettingsWhereverTheServerReadsThem) {
    History h = with_recovery_settings_wherever_the_server_reads_them();
    const Backups b = back_up_in_every_form(h);
    restore_past_foreign_settings(b, h.backups());
    make_standby(h);
    restore_remotely(b, h.backups(), {{Form::Packed, Target::None}});
}

TEST(ClusterHistories, WithASlotAndATablespace) {
    History h = with_slot_and_tablespace();
    const Backups b = back_up_in_every_form(h);
    restore_every_way(h, b, pairing(2));
    make_standby(h);
}

// Every direct copy passes the links over, naming each; no backup holds one.
TEST(ClusterHistories, WithLinksThatLeadNowhere) {
    History h = with_dangling_links();
    const Backups b = back_up_in_every_form(h);
    for (const Form form : {Form::Plain, Form::Packed, Form::Offline}) {
        for (const auto& [link, target] : k_dangling_links) {
            EXPECT_NE(b.logs.at(form).find("The symbolic link \"" + (h.server.data_dir() / link).string() +
                                           "\" leads nowhere; it is passed over"),
                      std::string::npos)
                << form_name(form) << ": " << b.logs.at(form);
        }
    }
    for (const Form form : {Form::Plain, Form::Offline, Form::Streamed}) {
        for (const auto& [link, target] : k_dangling_links) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(h.backups() / b.made.at(form).identifier().text() / link)))
                << form_name(form) << ": " << link;
        }
    }
    restore_every_way(h, b, pairing(3));
    make_standby(h);
}

}  // namespace
