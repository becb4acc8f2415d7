// How streamed backups and replicas end on servers and networks as administrators run
// them: a start position that never comes (a checkpoint held up, a proxy that stopped
// forwarding) ends the backup within the server's own limits; an archiver slower than
// the stream's silence limit holds no backup back; every connection is ended as the
// protocol expects, so the server logs no lost client; and the files the server skips
// (a linked configuration file) are named, as is a restored copy that lacks its
// configuration.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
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
using dorvane::testing::connection_options;
using dorvane::testing::dorvane_as_postgres;
using dorvane::testing::newest_backup;
using dorvane::testing::postgres_backups_dir;
using dorvane::testing::PeerFault;
using dorvane::testing::PeerOptions;
using dorvane::testing::ReplicationPeer;
using dorvane::testing::restore_and_start;
using dorvane::testing::stream_backup;
using dorvane::testing::table_fingerprint;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;
using Clock = std::chrono::steady_clock;

// `replica` of `primary` into root/"data" as the `postgres` user.
CommandResult make_replica(const TestServer& primary, const TempDir& root) {
    std::vector<std::string> args{"replica", "-D", (root / "data").string(), "-f"};
    const auto conn = connection_options(primary);
    args.insert(args.end(), conn.begin(), conn.end());
    return dorvane_as_postgres(args);
}

void fill(const TestServer& server, int rows) {
    server.psql("create table t (id int primary key, v text);"
                "insert into t select g, md5(g::text) from generate_series(1, " + std::to_string(rows) + ") g;");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The log lines of `level` ("WARN", "INFO") that hold every one of `words`.
std::vector<std::string> log_lines(const std::string& err, std::string_view level, std::vector<std::string> words) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(err)) {
        if (line.find("][" + std::string(level) + "] ") == std::string::npos) {
            continue;
        }
        if (std::all_of(words.begin(), words.end(),
                        [&](const std::string& word) { return line.find(word) != std::string::npos; })) {
            out.push_back(line);
        }
    }
    return out;
}

// The server's answer to BASE_BACKUP held back from its first message on (a proxy
// that stopped forwarding the backup's connection), with and without a fast
// checkpoint: the server, asked over the SQL connection, says the backup is past its
// checkpoint, so each backup ends `Error` within twice wal_sender_timeout (2 s) of
// that, long before checkpoint_timeout, saying what was seen; a replica the same,
// taking back its target. When every connection stops (a host that stopped
// answering), the question goes unanswered and the backup ends saying so. No slot is
// left.
TEST(StreamingEndingsE2e, AStartPositionHeldBackEndsTheBackupOnceTheServerIsPastItsCheckpoint) {
    TestServerOptions options;
    options.extra_conf = {"checkpoint_timeout = '30s'", "wal_sender_timeout = '1s'"};
    TestServer server = TestServer::create(options);
    fill(server, 1000);

    struct Run {
        std::string name;
        std::vector<std::string> extra;
        PeerFault fault;
        std::string seen;  // what the message must say
        fs::path backups;
        std::unique_ptr<ReplicationPeer> peer;
        CommandResult result;
        Clock::duration took{};
    };
    const std::string no_progress =
        "the server answered, but the backup made no progress for 2 s after the server's checkpoint (twice the "
        "server's wal_sender_timeout of 1 s)";
    const std::string no_answer = "the server did not answer a question about the backup within 2 s";
    std::vector<Run> runs;
    runs.push_back(Run{"fast", {"-f"}, PeerFault::FreezeBeforeStart, no_progress, {}, nullptr, {}, {}});
    runs.push_back(Run{"spread", {}, PeerFault::FreezeBeforeStart, no_progress, {}, nullptr, {}, {}});
    runs.push_back(Run{"host", {}, PeerFault::FreezeAllBeforeStart, no_answer, {}, nullptr, {}, {}});
    runs.push_back(Run{"replica", {}, PeerFault::FreezeBeforeStart, no_progress, {}, nullptr, {}, {}});
    (void)dorvane::testing::dorvane_binary_for_postgres();
    // All at once: each waits on its own connections.
    std::vector<std::thread> threads;
    for (Run& run : runs) {
        run.backups = postgres_backups_dir(server, run.name);
        run.peer = std::make_unique<ReplicationPeer>(server, PeerOptions{.fault = run.fault});
        threads.emplace_back([&run] {
            std::vector<std::string> args{"timeout", "-s", "KILL", "120",
                                          dorvane::testing::dorvane_binary_for_postgres().string()};
            if (run.name == "replica") {
                args.insert(args.end(), {"replica", "-D", (run.backups / "standby").string()});
            } else {
                args.insert(args.end(), {"backup", "-B", run.backups.string()});
            }
            args.insert(args.end(), {"-h", "127.0.0.1", "-p", std::to_string(run.peer->port()), "-u", "nxd", "-w"});
            args.insert(args.end(), run.extra.begin(), run.extra.end());
            const auto started = Clock::now();
            run.result = dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
            run.took = Clock::now() - started;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        EXPECT_EQ(run.result.exit_code, 1) << run.result.err;
        EXPECT_TRUE(run.peer->fault_injected());
        // The backup's own spread checkpoint (at most 0.9 × 30 s on this idle server)
        // and the 2 s after it, with room for a loaded machine.
        EXPECT_LT(run.took, std::chrono::seconds(run.extra.empty() ? 45 : 20));
        std::string text;
        if (run.name == "replica") {
            text = run.result.err;
            EXPECT_FALSE(fs::exists(run.backups / "standby"));
        } else {
            const Backup failed = newest_backup(run.backups);
            ASSERT_EQ(failed.status().type(), Status::Type::Error);
            text = failed.status().error_text();
        }
        EXPECT_NE(text.find("No start position after "), std::string::npos) << text;
        EXPECT_NE(text.find(run.seen), std::string::npos) << text;
        // Past its checkpoint the server was not slow: -f would change nothing.
        if (run.seen == no_progress) {
            EXPECT_EQ(text.find("-f"), std::string::npos) << text;
        }
    }
    // No slot was made before the start position; none is left behind.
    EXPECT_EQ(server.psql("select count(*) from pg_replication_slots"), "0");
}

// A server whose checkpoint takes long: its checkpointer is frozen while a backup and
// a replica without -f wait for their start position, for longer than
// checkpoint_timeout plus twice wal_sender_timeout (34 s). As long as the server says
// it still works toward the start, they wait, and once the checkpoint is done both end
// `Done`.
TEST(StreamingEndingsE2e, ABackupAndAReplicaWithoutFastCheckpointOutwaitALongCheckpoint) {
    TestServerOptions options;
    // The checkpoint, once the checkpointer goes on, is spread over a short time only.
    options.extra_conf = {"checkpoint_timeout = '30s'", "checkpoint_completion_target = 0.1",
                          "wal_sender_timeout = '2s'"};
    TestServer server = TestServer::create(options);
    fill(server, 1000);
    const fs::path backups = postgres_backups_dir(server);
    TempDir root("dorvane-replica-spread-");
    dorvane::testing::chown_to_postgres(root.path());
    (void)dorvane::testing::dorvane_binary_for_postgres();

    const pid_t checkpointer =
        std::stoi(server.psql("select pid from pg_stat_activity where backend_type = 'checkpointer'"));
    ASSERT_EQ(::kill(checkpointer, SIGSTOP), 0);
    // The checkpointer goes on whatever the test meets.
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{checkpointer};

    CommandResult backup_run;
    CommandResult replica_run;
    Clock::duration backup_took{};
    const auto started = Clock::now();
    std::thread backup_thread([&] {
        std::vector<std::string> args{"backup", "-B", backups.string()};
        const auto conn = connection_options(server);
        args.insert(args.end(), conn.begin(), conn.end());
        backup_run = dorvane_as_postgres(args);
        backup_took = Clock::now() - started;
    });
    std::thread replica_thread([&] {
        std::vector<std::string> args{"replica", "-D", (root / "data").string()};
        const auto conn = connection_options(server);
        args.insert(args.end(), conn.begin(), conn.end());
        replica_run = dorvane_as_postgres(args);
    });
    // Both wait for the checkpoint; the checkpointer is let go only past the old limit.
    const bool waiting = dorvane::testing::wait_until(
        [&] {
            return server.psql("select count(*) from pg_stat_progress_basebackup "
                               "where phase = 'waiting for checkpoint to finish'") == "2";
        },
        std::chrono::minutes(1), std::chrono::milliseconds(100));
    EXPECT_TRUE(waiting);
    std::this_thread::sleep_until(started + std::chrono::seconds(40));
    EXPECT_EQ(server.psql("select count(*) from pg_stat_progress_basebackup"), waiting ? "2" : "0")
        << "a run gave up while the server still worked toward its start";
    ::kill(checkpointer, SIGCONT);
    backup_thread.join();
    replica_thread.join();

    ASSERT_EQ(backup_run.exit_code, 0) << backup_run.err;
    EXPECT_TRUE(newest_backup(backups).status().is_done());
    EXPECT_EQ(replica_run.exit_code, 0) << replica_run.err;
    EXPECT_EQ(server.psql("select count(*) from pg_replication_slots"), "0");
    EXPECT_GT(backup_took, std::chrono::seconds(34));
}

// A backup that carries its WAL asks the server not to wait for archiving, in both
// syntaxes of BASE_BACKUP; one without keeps the server's wait, and with archiving
// off it ends warning that it cannot be restored alone.
TEST(StreamingEndingsE2e, OnlyABackupWithoutItsOwnWalLetsTheServerWaitForArchiving) {
    TestServer server = TestServer::create();
    fill(server, 100);
    for (const bool old_syntax : {false, true}) {
        SCOPED_TRACE(old_syntax ? "old syntax" : "new syntax");
        PeerOptions peer_options{.old_syntax = old_syntax};
        if (old_syntax) {
            peer_options.server_version = "14.9";
        }
        ReplicationPeer peer(server, peer_options);
        const fs::path backups = postgres_backups_dir(server, old_syntax ? "old" : "new");
        for (const char* method : {"stream", "fetch", "none"}) {
            const auto r = dorvane::testing::run_command(
                {"timeout", "-s", "KILL", "120", dorvane::testing::dorvane_binary_for_postgres().string(), "backup",
                 "-B", backups.string(), "-f", "-h", "127.0.0.1", "-p", std::to_string(peer.port()), "-u", "nxd", "-w",
                 "-X", method},
                {{"LANG", "C"}, {"TZ", "UTC"}});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // Archiving is off on this server: only the backup without WAL says it is
            // not whole, as its last word.
            const auto warned = log_lines(r.err, "WARN", {"WAL archiving is off"});
            EXPECT_EQ(warned.size(), std::string_view(method) == "none" ? 1u : 0u) << r.err;
            if (std::string_view(method) == "none" && !warned.empty()) {
                EXPECT_EQ(lines_of(r.err).back(), warned.front());
            }
        }
        std::vector<std::string> sent;
        for (const std::string& command : peer.commands()) {
            if (command.starts_with("BASE_BACKUP")) {
                sent.push_back(command);
            }
        }
        ASSERT_EQ(sent.size(), 3u);
        const std::string no_wait = old_syntax ? " NOWAIT" : ", WAIT false";
        EXPECT_NE(sent[0].find(no_wait), std::string::npos) << sent[0];
        EXPECT_NE(sent[1].find(no_wait), std::string::npos) << sent[1];
        EXPECT_EQ(sent[2].find(no_wait), std::string::npos) << sent[2];
    }
}

// An archiver that takes 8 s a file, with a stream silence limit of 4 s: streamed
// backups with each WAL method and a replica end `Done` and come back with the rows;
// the backup without its own WAL waits for the archive, saying why.
TEST(StreamingEndingsE2e, AnArchiverSlowerThanTheStreamLimitHoldsNoBackupBack) {
    TestServerOptions options;
    options.start = false;
    TestServer server = TestServer::create(options);
    const fs::path backups = postgres_backups_dir(server);
    const std::string archive = "sleep 8 && " + dorvane::testing::dorvane_binary_for_postgres().string() +
                                " backup-wal -p %p -f %f -B " + backups.string();
    server.append_conf({"archive_mode = on", "archive_command = '" + archive + "'", "wal_sender_timeout = '2s'"});
    server.start();
    fill(server, 20000);

    for (const std::vector<std::string>& extra : {std::vector<std::string>{"-X", "stream"},
                                                 std::vector<std::string>{"-X", "fetch", "-c"},
                                                 std::vector<std::string>{"-X", "none"}}) {
        SCOPED_TRACE(extra[1]);
        const auto r = stream_backup(server, backups, extra);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Backup backup = newest_backup(backups);
        ASSERT_TRUE(backup.status().is_done()) << backup.status().error_text();
        if (extra[1] == "none") {
            EXPECT_FALSE(log_lines(r.err, "INFO", {"waiting for required WAL segments to be archived"}).empty())
                << r.err;
        }
        TestServer restored = restore_and_start(backups, backup);
        EXPECT_EQ(table_fingerprint(restored), table_fingerprint(server));
    }

    TempDir root("dorvane-replica-archiver-");
    dorvane::testing::chown_to_postgres(root.path());
    const auto r = make_replica(server, root);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    TestServer standby = TestServer::adopt(std::move(root));
    standby.start();
    EXPECT_EQ(standby.psql("select pg_is_in_recovery()"), "t");
    EXPECT_EQ(table_fingerprint(standby), table_fingerprint(server));
}

// Three streamed backups (plain, compressed, WAL inside) and a replica: the server
// saw every connection ended by its client, none dropped.
TEST(StreamingEndingsE2e, StreamedBackupsAndAReplicaEndEveryConnectionAsTheProtocolExpects) {
    TestServer server = TestServer::create();
    fill(server, 20000);
    const fs::path backups = postgres_backups_dir(server);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-c"}, std::vector<std::string>{"-X", "fetch"}}) {
        const auto r = stream_backup(server, backups, extra);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Writes between the backups keep the WAL senders busy when the copy ends.
        server.psql("update t set v = md5(v) where id % 10 = 0");
    }
    TempDir root("dorvane-replica-goodbye-");
    dorvane::testing::chown_to_postgres(root.path());
    const auto r = make_replica(server, root);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // A connection closed without its goodbye shows in the server's log as it closes;
    // a moment for the last one to be logged.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string log = server.log_text();
    for (const char* dropped : {"Broken pipe", "connection to client lost", "Connection reset by peer",
                                "unexpected EOF on client connection", "terminating walsender"}) {
        EXPECT_EQ(log.find(dropped), std::string::npos) << dropped << " in:\n" << log;
    }
}

// A cluster whose postgresql.conf and an included file are links: the server skips
// both; the backup names each at WARN and ends saying what the copy lacks, and its
// restore warns that the copy has no configuration file.
TEST(StreamingEndingsE2e, ALinkedConfigurationFileIsNamedAndItsRestoreWarns) {
    TestServerOptions options;
    options.start = false;
    TestServer server = TestServer::create(options);
    const fs::path etc = server.root() / "etc";
    fs::create_directories(etc);
    const fs::path data = server.data_dir();
    fs::rename(data / "postgresql.conf", etc / "postgresql.conf");
    std::ofstream(etc / "extra.conf") << "work_mem = '8MB'\n";
    std::ofstream(etc / "postgresql.conf", std::ios::app) << "include 'extra.conf'\n";
    fs::create_symlink(etc / "postgresql.conf", data / "postgresql.conf");
    fs::create_symlink(etc / "extra.conf", data / "extra.conf");
    dorvane::testing::chown_to_postgres(etc);
    server.start();
    ASSERT_EQ(server.psql("show work_mem"), "8MB");
    fill(server, 100);
    const fs::path backups = postgres_backups_dir(server);

    const auto r = stream_backup(server, backups);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(log_lines(r.err, "WARN", {"The server skipped \"postgresql.conf\""}).size(), 1u) << r.err;
    EXPECT_EQ(log_lines(r.err, "WARN", {"The server skipped \"extra.conf\""}).size(), 1u) << r.err;
    const auto all = lines_of(r.err);
    ASSERT_FALSE(all.empty());
    const std::string& last = all.back();
    EXPECT_NE(last.find("][WARN] The backup lacks 2 files that the server skipped"), std::string::npos) << r.err;
    EXPECT_NE(last.find("--direct"), std::string::npos) << last;
    const Backup backup = newest_backup(backups);
    EXPECT_TRUE(backup.status().is_done());

    TempDir target("dorvane-restored-linked-");
    dorvane::testing::chown_to_postgres(target.path());
    const auto restored = dorvane_as_postgres(
        {"restore", "-B", backups.string(), "-i", backup.identifier().text(), "-D", (target / "data").string()});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_FALSE(fs::exists(target / "data" / "postgresql.conf"));
    EXPECT_EQ(log_lines(restored.err, "WARN", {"postgresql.conf", "will not start"}).size(), 1u) << restored.err;

    // `--direct` copies what the links point to: its restore holds both files and
    // gives no such warning.
    std::vector<std::string> direct{"backup", "--direct", "-D", data.string(), "-B", backups.string(), "-f"};
    const auto conn = connection_options(server);
    direct.insert(direct.end(), conn.begin(), conn.end());
    const auto copied = dorvane_as_postgres(direct);
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    const auto whole = dorvane_as_postgres({"restore", "-B", backups.string(), "-i",
                                            newest_backup(backups).identifier().text(), "-D",
                                            (target / "direct").string()});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "direct" / "postgresql.conf")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "direct" / "extra.conf")));
    EXPECT_TRUE(log_lines(whole.err, "WARN", {"postgresql.conf"}).empty()) << whole.err;
}

}  // namespace
