// `backup --direct` through the real binary against a real server: stopped and running
// clusters, plain and compressed copies, a tablespace, and the failures that must be
// recorded (or must leave the catalog alone) exactly as users rely on. The command
// line refuses incremental direct backups, so the increment is made in this process
// by the same command with the incremental flag.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "nxdx/pure/control_file.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "support/incremental_backup.hpp"
#include "support/restored_cluster.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::catalog::Catalog;
using dorvane::catalog::Identifier;
using dorvane::catalog::backup::Base36Encoder;
using dorvane::catalog::backup::Status;
using dorvane::testing::CommandResult;
using dorvane::testing::connection_options;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

CommandResult dorvane_run(std::vector<std::string> args) {
    args.insert(args.begin(), DORVANE_BINARY);
    return dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
}

// `backup --direct` of the server's data directory into `backups`, with extra options.
CommandResult direct_backup(const TestServer& server, const fs::path& backups, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string()};
    const auto conn = connection_options(server);
    args.insert(args.end(), conn.begin(), conn.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return dorvane_run(args);
}

std::vector<Backup> records(const fs::path& backups) {
    auto catalog = Catalog::load_or_create(backups, false, true);
    EXPECT_TRUE(catalog.has_value());
    std::vector<Backup> out;
    if (catalog) {
        for (const auto& [id, backup] : catalog->backups) {
            out.push_back(backup);
        }
    }
    return out;
}

// The record made last, by start time.
Backup newest(const fs::path& backups) {
    auto all = records(backups);
    EXPECT_FALSE(all.empty());
    if (all.empty()) {
        throw std::runtime_error("no backup recorded");
    }
    return *std::max_element(all.begin(), all.end(),
                             [](const Backup& a, const Backup& b) { return a.start_time() < b.start_time(); });
}

std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            out.push_back(entry.path().lexically_relative(dir));
        }
    }
    return out;
}

bool has_file_below(const fs::path& dir, const std::string& part) {
    for (const fs::path& file : files_below(dir)) {
        if (file.string().find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A finished backup as every direct backup must leave it: `Done`, its checksum that
// of its directory, an end time, and listed by `list`.
void expect_done(const fs::path& backups, const Backup& backup) {
    EXPECT_TRUE(backup.status().is_done()) << backup.status().error_text();
    EXPECT_TRUE(backup.end_time().has_value());
    const fs::path dir = backups / backup.identifier().text();
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto checksum = dorvane::subcommands::validate::checksum_utils::backup_checksum(
        dir, dorvane::progressbar::MaybeProgressBar::empty(), std::nullopt, "");
    ASSERT_TRUE(checksum.has_value());
    ASSERT_TRUE(backup.checksum().has_value());
    EXPECT_EQ(backup.checksum()->value, *checksum);
    EXPECT_GT(backup.size().bytes(), 0u);
    const auto listed = dorvane_run({"list", "-B", backups.string(), "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find(backup.identifier().text()), std::string::npos) << listed.out;
}

// Writes the cluster state field of a (copied) control file.
void set_cluster_state(const fs::path& data_dir, std::int32_t state) {
    const fs::path control = data_dir / "global/pg_control";
    const int fd = ::open(control.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &state, sizeof state, 16), static_cast<ssize_t>(sizeof state));
    ::close(fd);
}

// A copy of the stopped cluster's data directory, owned by root, for state edits.
fs::path copy_of_data_dir(const TestServer& server, const TempDir& tmp, const std::string& name) {
    const fs::path copy = tmp / name;
    fs::copy(server.data_dir(), copy, fs::copy_options::recursive);
    return copy;
}

const char* const k_chain_start = "Error while making backup\nCaused by:\n  -> ";

TEST(BackupE2e, StoppedClusterIsCopiedWithoutServerCallsPlainAndCompressed) {
    TestServer server = TestServer::create();
    server.psql("CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 20000) g;");
    server.stop();
    TempDir tmp;
    const fs::path backups = tmp / "backups";

    // Connection options point at a server that is down: none is attempted.
    const auto plain = direct_backup(server, backups, {"-C", "nightly"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(plain.err.find("Starting backup..."), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find("Start LSN"), std::string::npos) << plain.err;
    const Backup first = newest(backups);
    expect_done(backups, first);
    EXPECT_EQ(first.comment, "nightly");
    EXPECT_FALSE(first.start_lsn_value() || first.stop_lsn_value());
    EXPECT_FALSE(first.compressed_size.has_value());
    EXPECT_NE(first.cluster_version(), 0u);
    const fs::path first_dir = backups / first.identifier().text();
    EXPECT_FALSE(fs::exists(first_dir / "backup_label"));
    EXPECT_TRUE(has_file_below(first_dir / "pg_wal", "0000000"));
    EXPECT_EQ(slurp(first_dir / "PG_VERSION"), slurp(server.data_dir() / "PG_VERSION"));
    // The size as the list shows it, with the exact byte count.
    EXPECT_NE(plain.err.find("Uncompressed backup is " + first.size().to_string() + " (" +
                             std::to_string(first.size().bytes()) + " bytes)\n"),
              std::string::npos)
        << plain.err;

    // The copy is a cluster the server starts from as it is.
    const fs::path restored = server.root() / "restored";
    fs::copy(first_dir, restored, fs::copy_options::recursive);
    dorvane::testing::chown_to_postgres(restored);
    fs::permissions(restored, fs::perms::owner_all, fs::perm_options::replace);
    const auto check = dorvane::testing::run_as_postgres(
        {dorvane::testing::pg_bin("postgres").string(), "--single", "-D", restored.string(), "nxd"}, {});
    EXPECT_EQ(check.exit_code, 0) << check.err;

    const auto compressed = direct_backup(server, backups, {"-c", "-P"});
    ASSERT_EQ(compressed.exit_code, 0) << compressed.err;
    EXPECT_NE(compressed.err.find("times smaller"), std::string::npos) << compressed.err;
    const Backup second = newest(backups);
    expect_done(backups, second);
    EXPECT_TRUE(second.is_archived());
    const fs::path second_dir = backups / second.identifier().text();
    EXPECT_TRUE(fs::is_regular_file(second_dir / (second.identifier().text() + ".tar.lz4")));
    EXPECT_TRUE(fs::exists(second_dir / "archive_info"));
    ASSERT_TRUE(second.compressed_size.has_value());
    EXPECT_LT(second.compressed_size->bytes(), second.size().bytes());
    // The walk total of a compressed backup is the plain copy's size.
    EXPECT_EQ(second.size().bytes(), first.size().bytes());

    // One compressing worker writes the very bytes that all of them wrote.
    ASSERT_GE(std::thread::hardware_concurrency(), 2u);
    const auto single = direct_backup(server, backups, {"-c", "-j", "1"});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    const Backup third = newest(backups);
    expect_done(backups, third);
    const std::string archive = slurp(second_dir / (second.identifier().text() + ".tar.lz4"));
    EXPECT_GT(archive.size(), std::size_t{1} << 20);
    EXPECT_TRUE(archive == slurp(backups / third.identifier().text() / (third.identifier().text() + ".tar.lz4")));
}

TEST(BackupE2e, RunningClusterFullCompressedAndIncremental) {
    TestServer server = TestServer::create();
    // An NXD server without change-data capture: pages are compared with the chain.
    server.psql("CREATE FUNCTION public.vcdc_get_version() RETURNS int4 LANGUAGE sql AS $$ SELECT 0 $$;");
    // Room in every page, so that the updates below stay in the pages they change.
    server.psql(
        "CREATE TABLE t (id int, v text) WITH (fillfactor = 50);"
        "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 200000) g;"
        "VACUUM t; CHECKPOINT;");
    TempDir tmp;
    const fs::path backups = tmp / "backups";

    const auto compressed = direct_backup(server, backups, {"-c", "-f"});
    ASSERT_EQ(compressed.exit_code, 0) << compressed.err;
    const Backup archived = newest(backups);
    expect_done(backups, archived);
    EXPECT_TRUE(archived.start_lsn_value() && archived.stop_lsn_value());

    const auto plain = direct_backup(server, backups, {"-f"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const Backup full = newest(backups);
    expect_done(backups, full);
    ASSERT_TRUE(full.start_lsn_value().has_value());
    ASSERT_TRUE(full.stop_lsn_value().has_value());
    EXPECT_LE(*full.start_lsn_value(), *full.stop_lsn_value());
    EXPECT_EQ(full.start_lsn().timeline, std::optional<std::uint64_t>(1));
    EXPECT_EQ(full.stop_lsn().timeline, std::optional<std::uint64_t>(1));
    EXPECT_NE(plain.err.find("Start LSN = " + full.start_lsn_value()->to_string()), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("Stop LSN = " + full.stop_lsn_value()->to_string()), std::string::npos) << plain.err;
    const fs::path full_dir = backups / full.identifier().text();
    const std::string label = slurp(full_dir / "backup_label");
    EXPECT_NE(label.find("LABEL: " + full.identifier().text()), std::string::npos) << label;
    // A running cluster's WAL stays out.
    EXPECT_FALSE(has_file_below(full_dir / "pg_wal", "0000000"));
    // So do the running server's process-id file and its options file.
    ASSERT_TRUE(fs::exists(server.data_dir() / "postmaster.pid"));
    EXPECT_FALSE(fs::exists(full_dir / "postmaster.pid"));
    EXPECT_FALSE(fs::exists(full_dir / "postmaster.opts"));

    server.psql("UPDATE t SET v = md5(v) WHERE id % 1000 = 0; CHECKPOINT;");
    const std::string relation = server.psql("SELECT pg_relation_filepath('t');");
    const auto inc = dorvane::testing::make_incremental_backup(backups, server.data_dir(),
                                                               dorvane::testing::connection_to(server),
                                                               full.identifier());
    ASSERT_TRUE(inc.has_value()) << inc.error();
    const Backup incremental = newest(backups);
    EXPECT_EQ(incremental.identifier(), *inc);
    expect_done(backups, incremental);
    EXPECT_FALSE(incremental.is_full());
    EXPECT_EQ(incremental.parent, full.identifier());
    const fs::path inc_dir = backups / incremental.identifier().text();
    EXPECT_TRUE(fs::is_regular_file(inc_dir / (relation + "_incremental"))) << relation;
    EXPECT_FALSE(fs::exists(inc_dir / relation));
    EXPECT_TRUE(fs::exists(inc_dir / "backup_label"));
    EXPECT_LT(incremental.size().bytes(), full.size().bytes());
}

TEST(BackupE2e, TablespaceIsRecordedAndCopiedThroughItsLink) {
    TestServer server = TestServer::create();
    const fs::path location = server.root() / "tablespace";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    server.psql("CREATE TABLESPACE ts LOCATION '" + location.string() + "';");
    server.psql("CREATE TABLE in_ts TABLESPACE ts AS SELECT g FROM generate_series(1, 1000) g;");
    const std::string ts_oid = server.psql("SELECT oid FROM pg_tablespace WHERE spcname = 'ts';");
    const std::string db_oid = server.psql("SELECT oid FROM pg_database WHERE datname = 'nxd';");
    TempDir tmp;
    const fs::path backups = tmp / "backups";

    const auto r = direct_backup(server, backups, {"--fast-checkpoint"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("The tablespace id is " + ts_oid), std::string::npos) << r.err;
    const Backup backup = newest(backups);
    expect_done(backups, backup);
    ASSERT_TRUE(backup.tablespaces_info().has_value());
    const auto& entries = backup.tablespaces_info()->tablespaces_info();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tablespace_info().tablespace_location_id, std::optional<std::uint64_t>(std::stoull(ts_oid)));
    EXPECT_EQ(entries[0].tablespace_info().tablespace_location, std::optional<fs::path>(location));
    ASSERT_TRUE(entries[0].databases().has_value());
    EXPECT_NE(std::find(entries[0].databases()->begin(), entries[0].databases()->end(),
                        static_cast<std::uint32_t>(std::stoul(db_oid))),
              entries[0].databases()->end());
    // The link became real directories holding the tablespace's files.
    const fs::path link_copy = backups / backup.identifier().text() / "pg_tblspc" / ts_oid;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(link_copy)));
    const std::string relation = server.psql("SELECT pg_relation_filepath('in_ts');");
    EXPECT_TRUE(fs::is_regular_file(backups / backup.identifier().text() / relation)) << relation;
}

// The cluster state decides: a clean stop in recovery is copied with its WAL; a
// cluster starting, stopping, recovering from a crash or in an unknown state is
// refused and recorded as failed, since no backup call covers its changing files.
TEST(BackupE2e, ClusterStatesWithoutARunningServer) {
    TestServer server = TestServer::create();
    server.stop();
    TempDir tmp;
    struct Case {
        std::int32_t state;
        const char* text;  // empty: copied
    };
    const Case cases[] = {{2, ""}, {0, "starting up"}, {3, "shutdowning"}, {4, "in crash recovery"}, {9, "unrecognized database state"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const fs::path data = copy_of_data_dir(server, tmp, "data" + std::to_string(c.state));
        set_cluster_state(data, c.state);
        const fs::path backups = tmp / ("backups" + std::to_string(c.state));
        const auto r = dorvane_run({"backup", "--direct", "-D", data.string(), "-B", backups.string()});
        const Backup backup = newest(backups);
        if (std::string(c.text).empty()) {
            ASSERT_EQ(r.exit_code, 0) << r.err;
            expect_done(backups, backup);
            EXPECT_TRUE(has_file_below(backups / backup.identifier().text() / "pg_wal", "0000000"));
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        const std::string message = std::string("You can't do a backup when database is in ") + c.text + " state";
        EXPECT_NE(r.err.find(k_chain_start + message), std::string::npos) << r.err;
        EXPECT_EQ(backup.status().type(), Status::Type::Error);
        EXPECT_EQ(backup.status().error_text(), message);
        EXPECT_FALSE(fs::exists(backups / backup.identifier().text()));
    }
}

// An attempt the server never accepted began no backup: it leaves no record, so the
// next incremental backup is not refused for it.
TEST(BackupE2e, ServerDownWhileTheControlFileSaysRunning) {
    TestServer server = TestServer::create();
    // A crashed server: the control file still says "in production".
    const auto pid = server.pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    for (int i = 0; i < 100 && server.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const auto r = direct_backup(server, backups);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(std::string(k_chain_start) + "CommonError\n  -> Database client connection error"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(records(backups).empty());
    EXPECT_EQ(files_below(backups), std::vector<fs::path>{"catalog.json"});
}

TEST(BackupE2e, RefusalsThatLeaveTheCatalogAlone) {
    TestServer server = TestServer::create(dorvane::testing::TestServerOptions{.start = false});
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    ASSERT_EQ(direct_backup(server, backups).exit_code, 0);
    const Identifier full = newest(backups).identifier();
    const std::string before = slurp(backups / "catalog.json");
    const std::string data = server.data_dir().string();

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"backup", "-B", backups.string(), "-i", "-F", "ZZZ"}, 1, "Backup with identifier ZZZ not found"},
        // A direct backup is always full: the command line refuses it before the catalog is read.
        {{"backup", "--direct", "-D", data, "-B", backups.string(), "-i", "-F", full.text()}, 2, "--direct"},
        {{"backup", "-i", "--direct", "-D", data, "-B", backups.string()}, 2, "--direct"},
    };
    for (const Case& c : cases) {
        const auto r = dorvane_run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        const char* const start = c.exit_code == 2 ? "Usage: dorvane backup" : "Error while making backup\nCaused by:";
        EXPECT_NE(r.err.find(start), std::string::npos) << r.err;
        EXPECT_EQ(slurp(backups / "catalog.json"), before);
    }

    // Increments are plain files: the engine refuses to compress one, before recording it.
    auto opt = dorvane::testing::incremental_backup_opt(backups, server.data_dir(),
                                                        dorvane::testing::connection_to(server), full);
    opt.compress = true;
    const auto compressed = dorvane::testing::run_backup_in_process(std::move(opt));
    ASSERT_FALSE(compressed.has_value());
    EXPECT_NE(compressed.error().find("cannot be compressed"), std::string::npos) << compressed.error();
    EXPECT_EQ(slurp(backups / "catalog.json"), before);
}

// A data directory that is not there is refused as it is: the backup makes nothing on
// its way (a mistyped -D would otherwise leave an empty directory behind) and records
// nothing.
TEST(BackupE2e, AMissingDataDirectoryIsRefusedAndNeverMade) {
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const fs::path missing = tmp / "missing" / "data";
    const auto r = dorvane_run({"backup", "--direct", "-D", missing.string(), "-B", backups.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(std::string(k_chain_start) + "DirError\n  -> \"" + missing.string() +
                         "\" is not a valid database directory\n  -> No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    EXPECT_TRUE(records(backups).empty());
    EXPECT_EQ(files_below(backups), std::vector<fs::path>{"catalog.json"});
}

TEST(BackupE2e, NonEmptyTargetIsRefusedAfterTheRecordWasAdded) {
    TestServer server = TestServer::create(dorvane::testing::TestServerOptions{.start = false});
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);

    // Every identifier the next few seconds can give is taken by a non-empty directory. On a
    // loaded machine the backup may start after that window: it then succeeds, and the window
    // grows until a backup starts inside it.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    int covered_ms = 0;
    CommandResult r;
    for (int window_ms = 4000; window_ms <= 64000; window_ms *= 2) {
        for (; covered_ms < window_ms; ++covered_ms) {
            const fs::path dir = backups / Base36Encoder::encode(now + std::chrono::milliseconds(covered_ms)).text();
            fs::create_directories(dir);
            std::ofstream(dir / "stray") << "x";
        }
        r = direct_backup(server, backups);
        if (r.exit_code != 0) break;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(std::string(k_chain_start) + "DirError"), std::string::npos) << r.err;
    const Backup refused = newest(backups);
    EXPECT_EQ(refused.status().type(), Status::Type::Error);
    EXPECT_TRUE(refused.status().error_text().starts_with("DirError\nCaused by:")) << refused.status().error_text();
    EXPECT_EQ(slurp(backups / refused.identifier().text() / "stray"), "x");

}

// Runs the program with files limited to `limit_kib` KiB (writes past it fail with
// "File too large" instead of killing the process).
CommandResult run_with_file_size_limit(int limit_kib, std::vector<std::string> args) {
    std::vector<std::string> argv{"/bin/bash", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(limit_kib) +
                                                         "; exec \"$@\"",
                                  "bash", DORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return dorvane::testing::run_command(argv, {{"LANG", "C"}, {"TZ", "UTC"}});
}

// The data directory must be the one of the server the backup calls go to; and a
// server that does not archive its WAL gets a warning before anything is copied.
TEST(BackupE2e, TheDataDirectoryMustBelongToTheServerAndItsWalBeArchived) {
    TestServer server = TestServer::create();
    TestServer other = TestServer::create();  // running: its files are copied with server calls
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const std::string warning = "WAL archiving is off on the server (archive_mode)";

    std::vector<std::string> args{"backup", "--direct", "-f", "-D", other.data_dir().string(), "-B", backups.string()};
    const auto conn = connection_options(server);
    args.insert(args.end(), conn.begin(), conn.end());
    const auto refused = dorvane_run(args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(std::string(k_chain_start) + "The data directory \"" + other.data_dir().string() +
                               "\" belongs to another cluster than the server connected to"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Start LSN"), std::string::npos) << "no backup was started on the server";
    EXPECT_TRUE(records(backups).empty()) << "refused before anything was recorded";

    const auto unarchived = direct_backup(server, backups, {"-f"});
    ASSERT_EQ(unarchived.exit_code, 0) << unarchived.err;
    const std::size_t warned = unarchived.err.find(warning);
    ASSERT_NE(warned, std::string::npos) << unarchived.err;
    EXPECT_LT(warned, unarchived.err.find("Start LSN")) << "warned before the copy";
    expect_done(backups, newest(backups));

    server.append_conf({"archive_mode = on", "archive_command = '/bin/true'"});
    server.restart();
    const auto archived = direct_backup(server, backups, {"-f"});
    ASSERT_EQ(archived.exit_code, 0) << archived.err;
    EXPECT_EQ(archived.err.find(warning), std::string::npos) << archived.err;
}

// Both failures are reported, the backup's own first: the catalog's error alone (a
// full disk, typically) would hide why the backup failed.
TEST(BackupE2e, ACatalogThatCannotRecordTheFailureIsReportedAfterIt) {
    TestServer server = TestServer::create(dorvane::testing::TestServerOptions{.start = false});
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);
    constexpr int k_limit_kib = 2;

    // A comment that makes the catalog with the new record just fit below the limit,
    // so that only the longer failed record cannot be written: the copy fails (its
    // files pass the limit), and so does recording that failure.
    auto probe = Catalog::with_directory(backups);
    ASSERT_TRUE(probe.has_value());
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto record = Backup::start(Base36Encoder::encode(now), now,
                                dorvane::catalog::backup::Kind::full(dorvane::catalog::backup::CopyKind::Direct),
                                false, false);
    auto control = nxdx::pure::control_file::ControlFile::open_read_only(server.data_dir());
    ASSERT_TRUE(control.has_value());
    record.set_cluster_version(control->catalog_version());
    record.set_base_version(dorvane::catalog::backward_compatibility::versions::BaseVersion::Undefined);
    record.set_comment("");
    ASSERT_TRUE(probe->add_backup(record));
    const auto text = probe->to_text();
    ASSERT_TRUE(text.has_value());
    const std::size_t version_room = 16;  // the release text of the real record
    const std::size_t target = k_limit_kib * 1024 - 120;
    ASSERT_LT(text->size() + version_room, target);
    const std::string comment(target - text->size() - version_room, 'c');

    const auto r = run_with_file_size_limit(
        k_limit_kib, {"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string(), "-C", comment});
    EXPECT_EQ(r.exit_code, 1);
    const std::size_t own = r.err.find(std::string(k_chain_start) + "FsUtilsError\n  -> ");
    const std::size_t not_recorded =
        r.err.find("\n  -> The failure could not be recorded in the catalog either\n  -> Catalog error\n  -> ");
    EXPECT_NE(own, std::string::npos) << r.err;
    EXPECT_NE(not_recorded, std::string::npos) << r.err;
    EXPECT_LT(own, not_recorded) << r.err;
    EXPECT_NE(r.err.find("File too large", not_recorded), std::string::npos) << r.err;
    // The catalog keeps the record as the last save left it.
    const Backup kept = newest(backups);
    EXPECT_EQ(kept.status().type(), Status::Type::InProgress);
}

}  // namespace
