// Clusters with a past, backed up in every form and brought back in every way: each
// copy is started and must hold the rows of the point it was restored to.
//
// Histories: a fresh cluster; one that this program restored and that was then
// promoted (its "nxd.auto.conf" includes "dorvane.conf", which still holds that
// restore's recovery target); one with a permanent replication slot and a tablespace;
// one with links in its data directory that lead nowhere. Each is stopped, copied
// offline and started again before it is copied online.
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

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/cluster_forms.hpp"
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

// A cluster restored by this program to the end of a backup and promoted, that then
// archives into a catalog of its own: its "dorvane.conf" keeps that restore's target.
History restored_and_promoted() {
    History origin = archiving_history();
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
    if (!dorvane::testing::wait_until([&] { return server.psql("SELECT pg_is_in_recovery();") == "f"; })) {
        throw std::runtime_error("recovery did not end:\n" + server.log_text());
    }
    server.psql("INSERT INTO t SELECT g, 'promoted' FROM generate_series(5001, 5100) g;");
    return History{std::move(server)};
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
    standby.stop();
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
