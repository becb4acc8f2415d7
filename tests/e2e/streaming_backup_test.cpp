// `backup` without `--direct` through the real binary against a real server: the base
// backup streamed over a replication connection, plain and compressed, with each WAL
// method, slots, a rate limit, a tablespace, sixteen of them, other segment sizes and a
// standby as the source; every backup restored and started, holding the source's rows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/restored_cluster.hpp"
#include "support/terminal_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::catalog::Catalog;
using dorvane::testing::CommandResult;
using dorvane::testing::connection_options;
using dorvane::testing::dorvane_as_postgres;
using dorvane::testing::newest_backup;
using dorvane::testing::postgres_backups_dir;
using dorvane::testing::restore_and_start;
using dorvane::testing::stream_backup;
using dorvane::testing::table_fingerprint;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;

void fill(const TestServer& server, const std::string& table, int rows, const std::string& tablespace = "") {
    server.psql("create table " + table + " (id int primary key, v text)" +
                (tablespace.empty() ? "" : " tablespace " + tablespace) + ";" + "insert into " + table +
                " select g, repeat(md5(g::text), 3) from generate_series(1, " + std::to_string(rows) + ") g;");
}

// A streamed backup that succeeded, with what `list` and the catalog must say of it.
Backup expect_streamed(const CommandResult& r, const fs::path& backups, bool compressed) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Backup backup = newest_backup(backups);
    EXPECT_TRUE(backup.status().is_done()) << backup.status().error_text();
    EXPECT_TRUE(backup.remote());
    EXPECT_EQ(backup.is_archived(), compressed);
    EXPECT_TRUE(backup.start_lsn_value().has_value());
    EXPECT_TRUE(backup.stop_lsn_value().has_value());
    EXPECT_TRUE(backup.checksum().has_value());
    EXPECT_NE(backup.cluster_version(), 0u);
    const auto listed = dorvane_as_postgres({"list", "-B", backups.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find(backup.is_full() ? "Full (Stream)" : "Incremental (Stream)"), std::string::npos)
        << listed.out;
    return backup;
}

std::string slot_count(const TestServer& server) { return server.psql("select count(*) from pg_replication_slots"); }

TEST(StreamingBackupE2e, PlainAndCompressedWithATablespaceComeBackWithTheSourceData) {
    TestServer server = TestServer::create();
    const fs::path location = server.root() / "ts";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    server.psql("create tablespace ts location '" + location.string() + "';");
    fill(server, "t", 30000);
    fill(server, "t_ts", 5000, "ts");
    const fs::path backups = postgres_backups_dir(server);
    const std::string t = table_fingerprint(server);
    const std::string t_ts = table_fingerprint(server, "t_ts");

    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        const auto r = stream_backup(server, backups, compressed ? std::vector<std::string>{"-c"}
                                                                  : std::vector<std::string>{});
        const Backup backup = expect_streamed(r, backups, compressed);
        EXPECT_EQ(slot_count(server), "0");  // the temporary slot went with the WAL connection
        // The wait for the server's checkpoint is said, and its end, before the data.
        const std::size_t waiting = r.err.find("[INFO] Waiting for the server's checkpoint to finish...");
        EXPECT_LT(waiting, r.err.find("[INFO] The server's checkpoint has finished")) << r.err;
        ASSERT_TRUE(backup.tablespaces_info().has_value());
        ASSERT_EQ(backup.tablespaces_info()->tablespaces_info().size(), 1u);
        const fs::path dir = backups / backup.identifier().text();
        if (compressed) {
            EXPECT_TRUE(fs::is_regular_file(dir / "wal" / "pg_wal.tar.lz4"));
            ASSERT_TRUE(backup.compressed_size.has_value());
            EXPECT_NE(r.err.find("times smaller"), std::string::npos) << r.err;
        } else {
            EXPECT_TRUE(fs::is_directory(dir / "pg_wal"));
            EXPECT_FALSE(fs::exists(dir / "pg_wal" / "wal"));  // no segment left under its temporary name
            // The size as the list shows it (a direct backup's reads the same), with the bytes.
            EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(Uncompressed backup is \d+\.\d\d[KMG]iB \(\d+ bytes\)\n)")))
                << r.err;
        }
        const fs::path relocated = server.root() / (compressed ? "ts-compressed" : "ts-plain");
        TestServer restored =
            restore_and_start(backups, backup, {"-T", location.string() + "=" + relocated.string()});
        EXPECT_EQ(table_fingerprint(restored), t);
        EXPECT_EQ(table_fingerprint(restored, "t_ts"), t_ts);
    }
}

// A compressed stream of a cluster with many tablespaces keeps an archive open per
// tablespace in turn, beside the main archive and the WAL's: however many there are,
// the backup ends `Done` (bounded: a run that waits for ever is stopped and fails the
// test) and its copy starts with every tablespace's rows.
TEST(StreamingBackupE2e, ACompressedStreamOfSixteenTablespacesEndsAndComesBack) {
    constexpr int tablespaces = 16;
    TestServer server = TestServer::create();
    fill(server, "t", 20000);
    std::vector<std::string> relocations;
    for (int i = 0; i < tablespaces; ++i) {
        const std::string name = "ts" + std::to_string(i);
        const fs::path location = server.root() / name;
        fs::create_directories(location);
        dorvane::testing::chown_to_postgres(location);
        server.psql("create tablespace " + name + " location '" + location.string() + "';");
        fill(server, "t_" + name, 500 + 100 * i, name);
        relocations.push_back("-T");
        relocations.push_back(location.string() + "=" + (server.root() / (name + "-restored")).string());
    }
    const fs::path backups = postgres_backups_dir(server);

    // Stopped after five minutes, far beyond what it takes, so that a hang fails the
    // test instead of holding the suite; SIGTERM lets the program take its child down.
    std::vector<std::string> args{"timeout", "-k", "30", "300", dorvane::testing::dorvane_binary_for_postgres().string(),
                                  "backup", "-B", backups.string(), "-f", "-c", "-j", "8"};
    const auto conn = connection_options(server);
    args.insert(args.end(), conn.begin(), conn.end());
    const CommandResult r = dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
    ASSERT_NE(r.exit_code, 124) << "the backup did not end within five minutes:\n" << r.err;
    const Backup backup = expect_streamed(r, backups, true);
    ASSERT_TRUE(backup.tablespaces_info().has_value());
    EXPECT_EQ(backup.tablespaces_info()->tablespaces_info().size(), static_cast<std::size_t>(tablespaces));

    TestServer restored = restore_and_start(backups, backup, relocations);
    EXPECT_EQ(table_fingerprint(restored), table_fingerprint(server));
    for (int i = 0; i < tablespaces; ++i) {
        const std::string table = "t_ts" + std::to_string(i);
        EXPECT_EQ(table_fingerprint(restored, table), table_fingerprint(server, table)) << table;
    }
}

// `-P` on a real terminal: the bar starts with the server's estimate of the total,
// is redrawn at most about ten times a second, and gives no estimate of the time left
// before it has a rate (no "10d" at the start).
TEST(StreamingBackupE2e, ProgressOnATerminalIsSteadyAndStartsWithTheTotal) {
    TestServer server = TestServer::create();
    fill(server, "t", 200000);
    const TempDir scratch("dorvane-progress-");
    std::vector<std::string> args{"backup", "-B", (scratch.path() / "backups").string(), "-f", "-P"};
    const auto conn = connection_options(server);
    args.insert(args.end(), conn.begin(), conn.end());

    const auto started = std::chrono::steady_clock::now();
    const auto run = dorvane::testing::run_dorvane_on_terminal(
        args, {.present = true, .keys = "", .stderr_on_terminal = true, .env = {{"TERM", "xterm"}}}, scratch.path());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.status, 0) << run.terminal;

    const std::string frame_start = "\r\x1b[2K";
    std::vector<std::string> frames;
    for (auto at = run.terminal.find(frame_start); at != std::string::npos;) {
        const auto next = run.terminal.find(frame_start, at + 1);
        frames.push_back(run.terminal.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_FALSE(frames.empty()) << run.terminal;
    // The wait for the server's checkpoint comes first, in a phase of its own.
    std::size_t waited = 0;
    while (waited < frames.size() && frames[waited].find("Waiting for the server's checkpoint") != std::string::npos) {
        ++waited;
    }
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(waited));
    ASSERT_FALSE(frames.empty()) << run.terminal;
    // Two bars: the stream's, then the checksum's; each a frame per tenth of a second
    // at most, a tick a second, the first and the last frames, and a frame under each
    // log record.
    const auto records = static_cast<std::size_t>(std::count(run.terminal.begin(), run.terminal.end(), '\n'));
    EXPECT_LE(frames.size(), static_cast<std::size_t>(seconds * 22) + 4 + records) << seconds << " s";
    const std::regex total(R"(\s0B/\s*([0-9.]+[KMG]iB))");
    std::smatch first;
    ASSERT_TRUE(std::regex_search(frames.front(), first, total)) << frames.front();
    EXPECT_GT(std::stod(first[1]), 1.0) << frames.front();
    for (const std::string& frame : frames) {
        EXPECT_FALSE(std::regex_search(frame, std::regex(R"(\[\d+[hd]\])"))) << frame;
    }
    // On a terminal the level names are coloured.
    EXPECT_NE(run.terminal.find("[\x1b[32mINFO\x1b[0m]"), std::string::npos) << run.terminal;
    // Each frame says which phase it draws; the bar ends before the backup's last
    // lines, so nothing is drawn after "Backup finished".
    for (const std::string& frame : frames) {
        EXPECT_NE(frame.find("Receiving ["), std::string::npos) << frame;  // under a record, too
    }
    const auto finished = run.terminal.find("Backup finished");
    ASSERT_NE(finished, std::string::npos) << run.terminal;
    EXPECT_EQ(run.terminal.find(frame_start, finished), std::string::npos) << run.terminal.substr(finished);
}

TEST(StreamingBackupE2e, WalMethodsSlotsAndTheRateLimit) {
    TestServerOptions options;
    options.start = false;
    TestServer server = TestServer::create(options);
    const fs::path backups = server.root() / "backups";
    fs::create_directories(backups);
    dorvane::testing::chown_to_postgres(backups);
    server.append_conf({"archive_mode = on", "archive_command = '" +
                                                 dorvane::testing::dorvane_binary_for_postgres().string() +
                                                 " backup-wal -p %p -f %f -B " + backups.string() + "'"});
    server.start();
    fill(server, "t", 20000);
    const std::string t = table_fingerprint(server);

    // A named slot is permanent and reused by the next run; each run moves it on to
    // the segment of its stop position, so the server does not keep WAL for it forever.
    for (int run = 0; run < 2; ++run) {
        const bool compressed = run == 1;
        auto extra = std::vector<std::string>{"-S", "Nightly_Slot"};
        if (compressed) {
            extra.emplace_back("-c");
        }
        const auto r = stream_backup(server, backups, extra);
        const Backup made = expect_streamed(r, backups, compressed);
        EXPECT_EQ(server.psql("select string_agg(slot_name || ':' || temporary, ',') from pg_replication_slots"),
                  "nightly_slot:false");
        EXPECT_NE(r.err.find("The replication slot \"nightly_slot\" is permanent"), std::string::npos) << r.err;
        if (run == 1) {
            EXPECT_NE(r.err.find("Use existing replication slot \"nightly_slot\""), std::string::npos) << r.err;
        }
        ASSERT_TRUE(made.stop_lsn_value().has_value());
        // Joined from a named string: g++ 12 at -O3 reports a false overlap (-Wrestrict)
        // inside "literal" + a temporary string.
        const std::string lsn = made.stop_lsn_value()->to_string();
        const std::string stop = "'" + lsn + "'::pg_lsn";
        EXPECT_EQ(server.psql("select restart_lsn >= " + stop + " - ((" + stop +
                              " - '0/0')::numeric % 16777216) from pg_replication_slots"),
                  "t")
            << server.psql("select restart_lsn from pg_replication_slots") << " stop " << stop;
    }
    server.psql("select pg_drop_replication_slot('nightly_slot')");

    // The WAL inside the base backup, at a limited rate; a slot name is of no use then.
    const auto fetched = stream_backup(server, backups, {"-X", "fetch", "-S", "unused", "-r", "64M"});
    EXPECT_NE(fetched.err.find("The --slotname=unused option can only be used together with -X stream"),
              std::string::npos)
        << fetched.err;
    const Backup fetch = expect_streamed(fetched, backups, false);
    EXPECT_EQ(slot_count(server), "0");
    EXPECT_TRUE(fs::exists(backups / fetch.identifier().text() / "pg_wal"));

    // No WAL at all: recovery takes it from the WAL archive.
    const Backup none = expect_streamed(stream_backup(server, backups, {"-X", "none", "-c"}), backups, true);
    EXPECT_FALSE(fs::exists(backups / none.identifier().text() / "wal"));
    server.psql("select pg_switch_wal()");
    server.psql("checkpoint");
    const std::string last = server.psql("select pg_walfile_name(pg_current_wal_lsn())");
    server.psql("select pg_switch_wal()");
    ASSERT_TRUE(dorvane::testing::wait_until(
        [&] { return server.psql("select coalesce(last_archived_wal, '') from pg_stat_archiver") >= last; }))
        << server.log_text();
    for (const Backup* backup : {&fetch, &none}) {
        TestServer restored = restore_and_start(backups, *backup);
        EXPECT_EQ(table_fingerprint(restored), t);
    }
}

TEST(StreamingBackupE2e, OtherSegmentSizesAndWalWrittenWhileTheBackupRuns) {
    for (const unsigned mib : {1u, 64u}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB segments");
        TestServerOptions options;
        options.wal_segment_size_mb = mib;
        TestServer server = TestServer::create(options);
        fill(server, "t", 40000);
        const fs::path backups = postgres_backups_dir(server);
        // Several segments of WAL between the start and the stop of the backup.
        const auto r = stream_backup(server, backups, mib == 1 ? std::vector<std::string>{"-c"}
                                                               : std::vector<std::string>{});
        const Backup backup = expect_streamed(r, backups, mib == 1);
        if (mib == 64) {
            for (const auto& entry : fs::directory_iterator(backups / backup.identifier().text() / "pg_wal")) {
                if (entry.is_regular_file()) {
                    EXPECT_EQ(entry.file_size(), 64u * 1024 * 1024) << entry.path();
                }
            }
        }
        const std::string t = table_fingerprint(server);
        TestServer restored = restore_and_start(backups, backup);
        EXPECT_EQ(table_fingerprint(restored), t);
    }
}

TEST(StreamingBackupE2e, StandbyAsSource) {
    TestServer primary = TestServer::create();
    fill(primary, "t", 20000);
    TempDir root("dorvane-standby-");
    const auto made = dorvane::testing::run_command(
        {dorvane::testing::pg_bin("pg_basebackup").string(), "-D", (root / "data").string(), "-R", "-X", "stream", "-c",
         "fast", "-h", primary.socket_dir().string(), "-p", std::to_string(primary.port()), "-U", "nxd"});
    ASSERT_TRUE(made.ok()) << made.err;
    fs::remove(root / "data" / "standby.signal");
    fs::remove(root / "data" / "postgresql.auto.conf");
    TestServer standby = TestServer::adopt(std::move(root));
    standby.append_conf({"primary_conninfo = '" + primary.conninfo() + "'"});
    {
        std::ofstream signal(standby.data_dir() / "standby.signal");
    }
    dorvane::testing::chown_to_postgres(standby.data_dir());
    standby.start();
    ASSERT_EQ(standby.psql("select pg_is_in_recovery()"), "t");
    const std::string t = table_fingerprint(primary);
    ASSERT_TRUE(dorvane::testing::wait_until([&] { return table_fingerprint(standby) == t; }));

    // An idle primary: the standby never starts a new segment on its own, and the
    // backup must not wait for one.
    const fs::path backups = postgres_backups_dir(standby);
    const Backup backup = expect_streamed(stream_backup(standby, backups), backups, false);
    TestServer restored = restore_and_start(backups, backup);
    EXPECT_EQ(table_fingerprint(restored), t);

    // A direct backup copies the directory the connected server runs on, not only one
    // of the same system: a standby's files lag behind the primary's start position,
    // a promoted copy holds another history. Refused before anything is copied.
    const auto direct = [&](const TestServer& files, const TestServer& server) {
        std::vector<std::string> args{"backup", "--direct", "-f", "-D", files.data_dir().string(), "-B",
                                      backups.string()};
        const auto conn = connection_options(server);
        args.insert(args.end(), conn.begin(), conn.end());
        return dorvane_as_postgres(args);
    };
    const auto expect_refused = [&](const CommandResult& r, const std::string& why) {
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("is not the one the connected server runs on: " + why), std::string::npos) << r.err;
        EXPECT_EQ(newest_backup(backups).identifier(), backup.identifier()) << "refused before it was recorded";
    };
    expect_refused(direct(standby, primary), "its control file says \"in archive recovery\"");
    expect_refused(direct(primary, standby), "its control file says \"in production\"");
    standby.psql("select pg_promote()");
    standby.psql("checkpoint");
    expect_refused(direct(standby, primary), "its latest checkpoint is on timeline 2, the server's on timeline 1");
}

TEST(StreamingBackupE2e, KilledMidStreamLeavesACatalogThatListReadsAndTheNextRunCancels) {
    TestServer server = TestServer::create();
    fill(server, "t", 100000);
    const fs::path backups = postgres_backups_dir(server);
    std::vector<std::string> args{dorvane::testing::dorvane_binary_for_postgres().string(), "backup", "-B",
                                  backups.string(), "-f", "-r", "32"};
    const auto conn = connection_options(server);
    args.insert(args.end(), conn.begin(), conn.end());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Killed once the record is in the catalog and data flows.
    const bool in_progress = dorvane::testing::wait_until([&] {
        auto catalog = Catalog::load_or_create(backups, false, true);
        return catalog && !catalog->backups.empty() &&
               catalog->backups.begin()->second.status().type() == dorvane::catalog::backup::Status::Type::InProgress;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(in_progress);

    const auto listed = dorvane_as_postgres({"list", "-B", backups.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const Backup killed = newest_backup(backups);
    const auto next = stream_backup(server, backups, {"-X", "fetch"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    auto catalog = Catalog::load_or_create(backups, false, true);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->backup(killed.identifier())->status().type(), dorvane::catalog::backup::Status::Type::Cancelled);
}

// An attempt the server never accepted leaves no record; one that fails after that
// is recorded as failed, its partial files removed, and refused as a parent.
TEST(StreamingBackupE2e, FailuresAreRecordedAndUnusableParentsRefused) {
    TestServer server = TestServer::create();
    const fs::path backups = postgres_backups_dir(server);
    const auto no_records = [&] {
        auto catalog = Catalog::load_or_create(backups, false, true);
        return catalog && catalog->backups.empty();
    };
    // Nobody listens on the port; no such database; no such user.
    const std::string port = std::to_string(server.port());
    const std::vector<std::vector<std::string>> unreachable{
        {"-h", "127.0.0.1", "-p", "1", "-u", "nxd", "-w"},
        {"-h", "127.0.0.1", "-p", port, "-u", "nxd", "--db-name", "no_such_database", "-w"},
        {"-h", "127.0.0.1", "-p", port, "-u", "no_such_user", "-w"},
    };
    for (const auto& conn : unreachable) {
        std::vector<std::string> args{"backup", "-B", backups.string()};
        args.insert(args.end(), conn.begin(), conn.end());
        const auto refused = dorvane_as_postgres(args);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find("  -> Remote backup error\n  -> CommonError\n  -> Database client connection error"),
                  std::string::npos)
            << refused.err;
        EXPECT_TRUE(no_records()) << refused.err;
    }
    // So the next incremental backup finds no failed parent, only none at all.
    const auto skipping = stream_backup(server, backups, {"-i", "--skip-broken"});
    EXPECT_EQ(skipping.exit_code, 1);
    EXPECT_NE(skipping.err.find("Previous backup not found"), std::string::npos) << skipping.err;

    // A server without incremental base backups (a stock one) accepts the attempt and
    // then refuses the base backup, with its own text as the cause: the failure is
    // recorded and what was written for it removed.
    expect_streamed(stream_backup(server, backups), backups, false);
    const auto unsupported = stream_backup(server, backups, {"-i"});
    EXPECT_EQ(unsupported.exit_code, 1);
    const std::string said = "The server does not support incremental base backups";
    const std::size_t at = unsupported.err.find(said);
    EXPECT_NE(at, std::string::npos) << unsupported.err;
    EXPECT_NE(unsupported.err.find("unrecognized base backup option", at), std::string::npos) << unsupported.err;
    const Backup failed = newest_backup(backups);
    ASSERT_EQ(failed.status().type(), dorvane::catalog::backup::Status::Type::Error);
    EXPECT_EQ(failed.status().error_text().rfind("Remote backup error\nCaused by:\n  -> ", 0), 0u)
        << failed.status().error_text();
    EXPECT_FALSE(fs::exists(backups / failed.identifier().text()));
    EXPECT_NE(unsupported.err.find("The partial files of backup " + failed.identifier().text() + " were removed"),
              std::string::npos)
        << unsupported.err;

    // A parent in `Error` is refused before anything is recorded.
    const std::string before = dorvane::testing::read_file(backups / "catalog.json");
    const auto incremental = stream_backup(server, backups, {"-i"});
    EXPECT_EQ(incremental.exit_code, 1);
    EXPECT_NE(incremental.err.find(failed.identifier().text()), std::string::npos) << incremental.err;
    EXPECT_EQ(dorvane::testing::read_file(backups / "catalog.json"), before);
}

}  // namespace
