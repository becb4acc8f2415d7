// Streamed backups through the replication test peer, for what a stock server cannot
// do: incremental base backups from a position (FROM_LSN), the BASE_BACKUP syntax and
// archive stream of servers before version 15, and broken streams. Every run is
// bounded: a hang fails the test instead of holding it.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "nxdx/pure/control_file.hpp"
#include "support/files.hpp"
#include "support/incremental_backup.hpp"
#include "support/poll.hpp"
#include "support/replication_peer.hpp"
#include "support/restored_cluster.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::catalog::backup::Status;
using dorvane::testing::CommandResult;
using dorvane::testing::newest_backup;
using dorvane::testing::postgres_backups_dir;
using dorvane::testing::PeerFault;
using dorvane::testing::PeerOptions;
using dorvane::testing::ReplicationPeer;
using dorvane::testing::restore_and_start;
using dorvane::testing::table_fingerprint;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;

// `backup` through the peer, ended after 120 s at the latest.
CommandResult peer_backup(const ReplicationPeer& peer, const fs::path& backups, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"timeout",     "-s",    "KILL",         "120",
                                  dorvane::testing::dorvane_binary_for_postgres().string(),
                                  "backup",      "-B",    backups.string(), "-f", "-h", "127.0.0.1", "-p",
                                  std::to_string(peer.port()), "-u", "nxd", "-w"};
    args.insert(args.end(), extra.begin(), extra.end());
    return dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
}

void change(const TestServer& server, int from, int to) {
    server.psql("insert into t select g, md5(g::text) from generate_series(" + std::to_string(from) + ", " +
                std::to_string(to) + ") g; update t set v = 'changed' where id % 97 = " + std::to_string(from % 97) + ";");
}

TEST(StreamingPeerE2e, IncrementalChainFromPositionsComesBackAsTheSourceWasAtTheLastBackup) {
    TestServer server = TestServer::create();
    server.psql("create table t (id int primary key, v text) with (fillfactor = 50);");
    change(server, 1, 20000);
    ReplicationPeer peer(server, PeerOptions{.incremental = true});
    const fs::path backups = postgres_backups_dir(server);

    const auto full = peer_backup(peer, backups);
    ASSERT_EQ(full.exit_code, 0) << full.err;
    const Backup f = newest_backup(backups);
    change(server, 20001, 25000);
    const auto first = peer_backup(peer, backups, {"-i"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const Backup i1 = newest_backup(backups);
    EXPECT_EQ(i1.parent, std::optional(f.identifier()));
    change(server, 25001, 26000);
    const auto second = peer_backup(peer, backups, {"-i", "--from", i1.identifier().text(), "-c"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const Backup i2 = newest_backup(backups);
    EXPECT_EQ(i2.parent, std::optional(i1.identifier()));
    EXPECT_TRUE(i2.status().is_done());

    // Each increment asked for the pages since its parent started.
    const auto commands = peer.commands();
    for (const Backup* parent : {&f, &i1}) {
        const std::string from = "FROM_LSN '" + parent->start_lsn_value()->to_string() + "'";
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                                [&](const std::string& c) { return c.find(from) != std::string::npos; }))
            << from;
    }
    const auto listed = dorvane::testing::dorvane_as_postgres({"list", "-B", backups.string()});
    EXPECT_NE(listed.out.find("Incremental (Stream)"), std::string::npos) << listed.out;

    const std::string at_last = table_fingerprint(server);
    change(server, 26001, 27000);  // after the last backup: not in the restore
    TestServer restored = restore_and_start(backups, i2);
    EXPECT_EQ(table_fingerprint(restored), at_last);

    // --skip-broken passes over a failed backup to the newest finished one.
    {
        ReplicationPeer broken(server, PeerOptions{.incremental = true, .fault = PeerFault::ErrorMidCopy});
        EXPECT_EQ(peer_backup(broken, backups, {"-i"}).exit_code, 1);
    }
    EXPECT_EQ(newest_backup(backups).status().type(), Status::Type::Error);
    EXPECT_EQ(peer_backup(peer, backups, {"-i"}).exit_code, 1);  // the newest is in error
    const auto skipped = peer_backup(peer, backups, {"-i", "--skip-broken"});
    ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
    EXPECT_EQ(newest_backup(backups).parent, std::optional(i2.identifier()));
}

// The files of a backups directory, and its catalog, as they are.
std::map<fs::path, std::string> snapshot(const fs::path& backups) {
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(backups)) {
        files[entry.path().lexically_relative(backups)] =
            entry.is_regular_file() ? dorvane::testing::read_file(entry.path()) : std::string("<dir>");
    }
    return files;
}

// An incremental backup whose parent chain is another cluster's is refused before
// anything is recorded or written, naming the parent and both system identifiers:
// streamed (plain and compressed, on a plain and on a compressed parent) and direct
// (made in this process: the command line refuses a direct incremental backup).
// The parents are another server's streamed backups, in the same backups directory.
TEST(StreamingPeerE2e, AParentChainOfAnotherClusterIsRefusedBeforeAnythingIsWritten) {
    TestServer server = TestServer::create();
    TestServer other = TestServer::create();
    ReplicationPeer peer(server, PeerOptions{.incremental = true});
    const fs::path backups = postgres_backups_dir(server);
    // The other cluster's full backups, plain and compressed, in the same backups directory.
    std::vector<Backup> parents;
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-c"}}) {
        const auto made = dorvane::testing::stream_backup(other, backups, extra);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        parents.push_back(newest_backup(backups));
    }
    const auto identifier_of = [](const TestServer& cluster) {
        const auto control = nxdx::pure::control_file::ControlFile::open_read_only(cluster.data_dir());
        return control ? std::to_string(control->system_identifier()) : std::string("<unreadable>");
    };
    const auto said = [&](const Backup& parent) {
        return "Backup " + parent.identifier().text() +
               ", the parent of this incremental backup, was taken of another cluster (system identifier " +
               identifier_of(other) + ") than the one backed up now (system identifier " + identifier_of(server) +
               "); nothing was recorded";
    };
    const auto before = snapshot(backups);
    for (const Backup& parent : parents) {
        SCOPED_TRACE(parent.identifier().text());
        for (const std::vector<std::string>& extra : {std::vector<std::string>{"-i", "--from", parent.identifier().text()},
                                                      std::vector<std::string>{"-i", "--from", parent.identifier().text(), "-c"}}) {
            const auto refused = peer_backup(peer, backups, extra);
            EXPECT_EQ(refused.exit_code, 1) << refused.err;
            EXPECT_NE(refused.err.find(said(parent)), std::string::npos) << refused.err;
            EXPECT_EQ(snapshot(backups), before);
        }
        const auto direct = dorvane::testing::make_incremental_backup(
            backups, server.data_dir(), dorvane::testing::connection_to(server), parent.identifier());
        ASSERT_FALSE(direct.has_value());
        EXPECT_NE(direct.error().find(said(parent)), std::string::npos) << direct.error();
        EXPECT_EQ(snapshot(backups), before);
    }
}

TEST(StreamingPeerE2e, OldServerSyntaxWithOneCopyPerArchive) {
    TestServer server = TestServer::create();
    const fs::path location = server.root() / "ts";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    server.psql("create tablespace ts location '" + location.string() + "';");
    server.psql("create table t (id int primary key, v text);"
                "insert into t select g, md5(g::text) from generate_series(1, 10000) g;"
                "create table t_ts (id int primary key, v text) tablespace ts;"
                "insert into t_ts select g, md5(g::text) from generate_series(1, 3000) g;");
    ReplicationPeer peer(server, PeerOptions{.server_version = "14.9", .old_syntax = true});
    const fs::path backups = postgres_backups_dir(server);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        const auto r = peer_backup(peer, backups, compressed ? std::vector<std::string>{"-c"} : std::vector<std::string>{});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Backup backup = newest_backup(backups);
        EXPECT_TRUE(backup.status().is_done());
        const fs::path relocated = server.root() / (compressed ? "ts-c" : "ts-p");
        TestServer restored = restore_and_start(backups, backup, {"-T", location.string() + "=" + relocated.string()});
        EXPECT_EQ(table_fingerprint(restored), table_fingerprint(server));
        EXPECT_EQ(table_fingerprint(restored, "t_ts"), table_fingerprint(server, "t_ts"));
    }
    const auto commands = peer.commands();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.starts_with("BASE_BACKUP LABEL"); }));
}

TEST(StreamingPeerE2e, EveryBrokenStreamEndsInAnErrorRecord) {
    TestServer server = TestServer::create();
    server.psql("create table t (id int primary key, v text);"
                "insert into t select g, md5(g::text) from generate_series(1, 20000) g;");
    const fs::path backups = postgres_backups_dir(server);
    const PeerFault faults[] = {PeerFault::EndMidEntry,       PeerFault::DropEndRow,   PeerFault::UnknownArchiveName,
                                PeerFault::DataBeforeArchive, PeerFault::DataAfterManifest, PeerFault::ErrorMidCopy,
                                PeerFault::CloseMidCopy,      PeerFault::WalGap};
    for (const PeerFault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        ReplicationPeer peer(server, PeerOptions{.fault = fault});
        const auto started = std::chrono::steady_clock::now();
        const auto r = peer_backup(peer, backups, {"-c"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(peer.fault_injected());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
        const Backup failed = newest_backup(backups);
        EXPECT_EQ(failed.status().type(), Status::Type::Error);
        EXPECT_EQ(failed.status().error_text().rfind("Remote backup error\nCaused by:\n  -> ", 0), 0u)
            << failed.status().error_text();
        EXPECT_EQ(server.psql("select count(*) from pg_replication_slots"), "0");
    }
    // A WAL stream that fails breaks off the base backup at once, also when the base
    // backup's connection has gone silent.
    {
        ReplicationPeer peer(server, PeerOptions{.fault = PeerFault::WalGapStallsBase});
        const auto r = peer_backup(peer, backups);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const Backup failed = newest_backup(backups);
        EXPECT_EQ(failed.status().type(), Status::Type::Error);
        EXPECT_NE(failed.status().error_text().find("WAL data out of sequence"), std::string::npos)
            << failed.status().error_text();
        EXPECT_EQ(server.psql("select count(*) from pg_replication_slots"), "0");
    }
    // A keep-alive that asks for a reply is answered and the backup goes on.
    ReplicationPeer peer(server, PeerOptions{.fault = PeerFault::KeepAliveReply});
    const auto r = peer_backup(peer, backups);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const auto& update : peer.status_updates()) {
        EXPECT_LE(update.flushed, update.written);
        EXPECT_LE(update.written, update.wal_sent_end);
        EXPECT_EQ(update.applied, 0u);
    }
}

// A stream that goes silent (a proxy that stops forwarding) ends the backup in an
// `Error` record: the WAL stream after twice the server's wal_sender_timeout, the base
// backup once its archives flow and no data comes for as long. A checkpoint that takes
// longer than that before the first archive is waited for (the server's default
// completion target: a spread checkpoint of up to 27 s, or a timed one already under
// way and then the backup's own).
TEST(StreamingPeerE2e, AFrozenStreamEndsTheBackupInError) {
    TestServerOptions options;
    options.extra_conf = {"wal_sender_timeout = '3s'", "checkpoint_timeout = '30s'",
                          "checkpoint_completion_target = 0.9"};
    TestServer server = TestServer::create(options);
    server.psql("create table t (id int primary key, v text);"
                "insert into t select g, md5(g::text) from generate_series(1, 20000) g;");
    const fs::path backups = postgres_backups_dir(server);
    const auto slots_gone = [&] {
        return dorvane::testing::wait_until([&] { return server.psql("select count(*) from pg_replication_slots") == "0"; });
    };
    for (const PeerFault fault : {PeerFault::FreezeWal, PeerFault::FreezeBaseBackup}) {
        SCOPED_TRACE(static_cast<int>(fault));
        ReplicationPeer peer(server, PeerOptions{.fault = fault});
        const auto r = peer_backup(peer, backups);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(peer.fault_injected());
        const Backup failed = newest_backup(backups);
        ASSERT_EQ(failed.status().type(), Status::Type::Error) << r.err;
        const std::string text = failed.status().error_text();
        EXPECT_NE(text.find(fault == PeerFault::FreezeWal ? "the WAL stream" : "the backup stream"), std::string::npos)
            << text;
        EXPECT_NE(text.find("timeout waiting for server"), std::string::npos) << text;
        // The temporary slot goes with the WAL connection, on our side or the server's.
        EXPECT_TRUE(slots_gone());
    }

    // Slow but alive: a spread checkpoint over many dirty pages before the first byte.
    server.psql("update t set v = v || 'x'");
    const std::vector<std::string> args{"timeout", "-s", "KILL", "120",
                                        dorvane::testing::dorvane_binary_for_postgres().string(),
                                        "backup", "-B", backups.string(), "-h", "127.0.0.1", "-p",
                                        std::to_string(server.port()), "-u", "nxd", "-w"};
    const auto slow = dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
    EXPECT_EQ(slow.exit_code, 0) << slow.err;
    EXPECT_TRUE(newest_backup(backups).status().is_done());
}

// A WAL connection lost while it is ended, after all the WAL up to the stop position
// is written and synced: the backup is whole, ends `Done` with a warning, and comes
// back with the rows.
TEST(StreamingPeerE2e, AWalConnectionLostWhileEndingItLeavesAWholeBackupAndAWarning) {
    TestServer server = TestServer::create();
    server.psql("create table t (id int primary key, v text);"
                "insert into t select g, md5(g::text) from generate_series(1, 20000) g;");
    const fs::path backups = postgres_backups_dir(server);
    ReplicationPeer peer(server, PeerOptions{.fault = PeerFault::CloseWalAtCopyDone});
    const auto r = peer_backup(peer, backups);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(peer.fault_injected());
    EXPECT_NE(r.err.find("ending the WAL connection failed"), std::string::npos) << r.err;
    const Backup backup = newest_backup(backups);
    ASSERT_TRUE(backup.status().is_done());
    TestServer restored = restore_and_start(backups, backup);
    EXPECT_EQ(table_fingerprint(restored), table_fingerprint(server));
}

// A replica cut off in the middle of the base backup takes back what it wrote.
TEST(StreamingPeerE2e, AReplicaCutOffMidCopyLeavesNoPartialCopy) {
    TestServer server = TestServer::create();
    server.psql("create table t (id int primary key, v text);"
                "insert into t select g, md5(g::text) from generate_series(1, 20000) g;");
    ReplicationPeer peer(server, PeerOptions{.fault = PeerFault::CloseMidCopy});
    dorvane::testing::TempDir root("dorvane-replica-cut-");
    const fs::path target = root / "standby";
    const auto r = dorvane::testing::run_command(
        {"timeout", "-s", "KILL", "120", dorvane::testing::dorvane_binary_for_postgres().string(), "replica", "-D",
         target.string(), "-f", "-h", "127.0.0.1", "-p", std::to_string(peer.port()), "-u", "nxd", "-w"},
        {{"LANG", "C"}, {"TZ", "UTC"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(peer.fault_injected());
    EXPECT_NE(r.err.find("What this run wrote into \"" + target.string() + "\" was removed"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
