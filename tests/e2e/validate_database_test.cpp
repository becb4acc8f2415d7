// `validate -t database` end to end: a real cluster is backed up, changed, stopped and
// damaged with positioned writes; the check must repair exactly the pages whose
// backup copy carries the same log position, leave every other page as it is, never
// write into a backup, and refuse a cluster that is not stopped. Data is proved by
// starting the server and comparing every row, not by page checksums alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "nxdx/pure/page.hpp"
#include "support/files.hpp"
#include "support/incremental_backup.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Catalog;
using dorvane::testing::CommandResult;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::Terminal;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;
using nxdx::pure::page::PAGE_SIZE;

CommandResult dorvane_run(const std::vector<std::string>& args) { return dorvane::testing::run_dorvane_clean(args); }

TestServer make_server(bool checksums) {
    TestServerOptions options;
    options.data_checksums = checksums;
    // Nothing may touch the pages behind the test's back.
    options.extra_conf = {"autovacuum = off"};
    return TestServer::create(options);
}

// The identifier of the newest backup of the catalog.
std::string newest_backup(const fs::path& backups) {
    auto catalog = Catalog::load_or_create(backups, false, true);
    if (!catalog || catalog->last_backup(false) == nullptr) {
        throw std::runtime_error("no backup in " + backups.string());
    }
    return catalog->last_backup(false)->identifier().text();
}

// `backup --direct` of a stopped cluster; its identifier.
std::string stopped_backup(const TestServer& server, const fs::path& backups, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = dorvane_run(args);
    if (!r.ok()) {
        throw std::runtime_error("backup failed: " + r.err);
    }
    return newest_backup(backups);
}

std::vector<std::string> validate_args(const TestServer& server, const fs::path& backups, const std::string& id) {
    return {"validate", "-t", "database", "-D", server.data_dir().string(), "-B", backups.string(), "-i", id};
}

CommandResult validate_yes(const TestServer& server, const fs::path& backups, const std::string& id) {
    auto args = validate_args(server, backups, id);
    args.push_back("-y");
    return dorvane_run(args);
}

// Every row of a table, reduced to its count, its distinct keys and a hash of all of it.
std::string contents(const TestServer& server, const std::string& table) {
    return server.psql("SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || "
                       "md5(string_agg(id::text || ':' || v, ',' ORDER BY id)) FROM " +
                       table);
}

// The page of a table that holds the row with `id`.
std::uint64_t page_of(const TestServer& server, const std::string& table, int id) {
    return std::stoull(
        server.psql("SELECT (ctid::text::point)[0]::bigint FROM " + table + " WHERE id = " + std::to_string(id)));
}

fs::path relation_file(const TestServer& server, const std::string& table) {
    return server.psql("SELECT pg_relation_filepath('" + table + "')");
}

std::string page_bytes(const fs::path& file, std::uint64_t page) {
    return read_file(file).substr(page * PAGE_SIZE, PAGE_SIZE);
}

// Writes `bytes` at `offset` into the existing file, as a failing disk would.
void overwrite(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Damages the tuple area of a page, leaving its header (and log position) readable.
void damage_body(const fs::path& file, std::uint64_t page) {
    overwrite(file, page * PAGE_SIZE + 4000, std::string(16, '\xAB'));
}

// Damages the header fields after the log position: flags and free-space bounds.
void damage_header(const fs::path& file, std::uint64_t page) {
    overwrite(file, page * PAGE_SIZE + 10, std::string(6, '\xFF'));
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    friend bool operator==(const Owner&, const Owner&) = default;
};

Owner owner_of(const fs::path& file) {
    struct ::stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return Owner{st.st_uid, st.st_gid, st.st_mode};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Checksums on, a user tablespace: same-position damage is repaired (also in the
// tablespace) and the rows come back as they were, including changes made after the
// backup; a page changed after the backup is left alone and the command fails; the
// question is never taken as yes without a terminal; damage in the backup is reported
// and the backup stays byte-identical.
TEST(ValidateDatabaseE2e, ChecksumsOnRepairsPagesWithTheBackupsLogPositionOnly) {
    TestServer server = make_server(true);
    const fs::path location = server.root() / "tablespace";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    server.psql("CREATE TABLESPACE ts LOCATION '" + location.string() + "'");
    server.psql("CREATE TABLE t (id int PRIMARY KEY, v text);"
                "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 20000) g;"
                "CREATE TABLE in_ts (id int PRIMARY KEY, v text) TABLESPACE ts;"
                "INSERT INTO in_ts SELECT g, md5(g::text) FROM generate_series(1, 5000) g;"
                "VACUUM (FREEZE); CHECKPOINT;");
    const std::uint64_t same = page_of(server, "t", 100);
    const std::uint64_t changed = page_of(server, "t", 10005);
    const std::uint64_t backup_damaged = page_of(server, "t", 15000);
    const std::uint64_t in_ts = page_of(server, "in_ts", 2000);
    const fs::path t_rel = relation_file(server, "t");
    const fs::path t_file = server.data_dir() / t_rel;
    const fs::path ts_file = server.data_dir() / relation_file(server, "in_ts");
    ASSERT_TRUE(contains(ts_file.string(), "pg_tblspc/")) << ts_file;
    server.stop();

    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const std::string id = stopped_backup(server, backups);

    // Changes after the backup, which no repair may lose.
    server.start();
    server.psql("UPDATE t SET v = 'changed ' || id WHERE id BETWEEN 10001 AND 10010;"
                "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(20001, 21000) g;"
                "UPDATE in_ts SET v = 'changed' WHERE id = 4999; CHECKPOINT;");
    const std::string expected_t = contents(server, "t");
    const std::string expected_ts = contents(server, "in_ts");
    server.stop();

    const Owner t_owner = owner_of(t_file);
    damage_body(t_file, same);
    damage_body(ts_file, in_ts);
    const std::string damaged_t = read_file(t_file);
    const std::string damaged_ts = read_file(ts_file);

    // Without a terminal (a cron run: no controlling terminal, no standard input), and
    // answered no on one, nothing is written and the damage left fails the command
    // after its summary.
    const std::string backups_before = read_file(backups / "catalog.json");
    const auto unattended = dorvane::testing::run_dorvane_on_terminal(validate_args(server, backups, id), Terminal{},
                                                                      tmp.path());
    EXPECT_EQ(unattended.status, 1) << unattended.err;
    EXPECT_TRUE(contains(unattended.err, "You are going to restore")) << unattended.err;
    EXPECT_TRUE(contains(unattended.err, "page " + std::to_string(same) + " of ")) << unattended.err;
    EXPECT_TRUE(contains(unattended.err, "The repair of 2 damaged pages was not confirmed")) << unattended.err;
    EXPECT_TRUE(contains(unattended.err, "2 damaged, 0 repaired, 0 not repairable, 2 left as they are"))
        << unattended.err;
    EXPECT_FALSE(contains(unattended.err, "No damaged pages found")) << unattended.err;
    EXPECT_TRUE(contains(unattended.err, "Damaged pages remain: 2 of the 2 damaged pages")) << unattended.err;
    const auto declined = dorvane::testing::run_dorvane_on_terminal(validate_args(server, backups, id),
                                                                    Terminal{true, "n"}, tmp.path());
    EXPECT_EQ(declined.status, 1) << declined.err;
    EXPECT_TRUE(contains(declined.terminal, "[y/n]")) << declined.terminal;
    EXPECT_TRUE(contains(declined.err, "2 damaged, 0 repaired, 0 not repairable, 2 left as they are")) << declined.err;
    EXPECT_EQ(read_file(t_file), damaged_t);
    EXPECT_EQ(read_file(ts_file), damaged_ts);
    EXPECT_EQ(read_file(backups / "catalog.json"), backups_before);

    const auto repaired = validate_yes(server, backups, id);
    ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_TRUE(contains(repaired.err, "2 repaired, 0 not repairable, 0 left as they are, 0 damaged in the backup")) << repaired.err;
    EXPECT_EQ(page_bytes(t_file, same), page_bytes(backups / id / t_rel, same));
    EXPECT_EQ(owner_of(t_file), t_owner);
    server.start();
    EXPECT_EQ(contents(server, "t"), expected_t);
    EXPECT_EQ(contents(server, "in_ts"), expected_ts);
    server.stop();

    // A page changed after the backup: reported, untouched, exit 1.
    const std::string intact = page_bytes(t_file, changed);
    damage_body(t_file, changed);
    const std::string before = read_file(t_file);
    const auto newer = validate_yes(server, backups, id);
    EXPECT_EQ(newer.exit_code, 1) << newer.err;
    EXPECT_TRUE(contains(newer.err, "Block " + std::to_string(changed) + " of \"" + t_file.string() +
                                        "\" is damaged and cannot be repaired from this backup"))
        << newer.err;
    EXPECT_TRUE(contains(newer.err, "0 repaired, 1 not repairable")) << newer.err;
    EXPECT_EQ(read_file(t_file), before);
    overwrite(t_file, changed * PAGE_SIZE, intact);

    // Damage in the backup's copy: reported, and the backup is left exactly as it is.
    const fs::path backup_t = backups / id / t_rel;
    damage_body(backup_t, backup_damaged);
    const std::string backup_before = read_file(backup_t);
    const std::string catalog_before = read_file(backups / "catalog.json");
    const auto in_backup = validate_yes(server, backups, id);
    EXPECT_EQ(in_backup.exit_code, 1) << in_backup.err;
    EXPECT_TRUE(contains(in_backup.err, "Block " + std::to_string(backup_damaged) + " of the backup file \"" +
                                            backup_t.string() + "\" is damaged"))
        << in_backup.err;
    EXPECT_EQ(read_file(backup_t), backup_before);
    EXPECT_EQ(read_file(backups / "catalog.json"), catalog_before);
    server.start();
    EXPECT_EQ(contents(server, "t"), expected_t);
}

// Checksums off: reading the table sets hint bits, so pages differ from the backup at
// the same log position; that is no damage. An invalid header with the backup's log
// position is repaired; an all-zero page is valid and left alone with a warning.
TEST(ValidateDatabaseE2e, ChecksumsOffRepairsInvalidHeadersAndIgnoresHintBits) {
    TestServer server = make_server(false);
    server.psql("CREATE TABLE t (id int PRIMARY KEY, v text);"
                "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 20000) g;"
                "CREATE TABLE z (id int, v text);"
                "INSERT INTO z SELECT g, md5(g::text) FROM generate_series(1, 1000) g; CHECKPOINT;");
    const std::uint64_t page = page_of(server, "t", 3000);
    const fs::path t_rel = relation_file(server, "t");
    const fs::path t_file = server.data_dir() / t_rel;
    const fs::path z_file = server.data_dir() / relation_file(server, "z");
    server.stop();
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const std::string id = stopped_backup(server, backups);

    server.start();
    const std::string expected = contents(server, "t");  // sets hint bits, keeps log positions
    server.psql("SELECT count(*) FROM z; CHECKPOINT;");
    server.stop();
    ASSERT_NE(read_file(t_file), read_file(backups / id / t_rel)) << "hint bits left the pages as they were";

    const std::string hinted = read_file(t_file);
    const auto clean = validate_yes(server, backups, id);
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    EXPECT_TRUE(contains(clean.err, "No damaged pages found")) << clean.err;
    EXPECT_EQ(read_file(t_file), hinted);

    damage_header(t_file, page);
    const auto repaired = validate_yes(server, backups, id);
    ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_TRUE(contains(repaired.err, "1 repaired, 0 not repairable")) << repaired.err;
    server.start();
    EXPECT_EQ(contents(server, "t"), expected);
    server.stop();

    overwrite(z_file, 0, std::string(PAGE_SIZE, '\0'));
    const auto zero = validate_yes(server, backups, id);
    EXPECT_EQ(zero.exit_code, 0) << zero.err;
    EXPECT_TRUE(contains(zero.err, "Block 0 of \"" + z_file.string() + "\" is all zeros")) << zero.err;
    EXPECT_EQ(page_bytes(z_file, 0), std::string(PAGE_SIZE, '\0'));
}

// A chain with an increment: a page changed between the two backups is repaired from
// the increment, an unchanged one from the full backup, and a table made after the
// full backup from the increment's whole copy.
TEST(ValidateDatabaseE2e, IncrementalChainRepairsFromTheNewestCopy) {
    TestServer server = make_server(true);
    // A server without change-data capture: the increment comes from comparing pages.
    server.psql("CREATE FUNCTION public.vcdc_get_version() RETURNS int4 LANGUAGE sql AS $$ SELECT 0 $$;");
    server.psql("CREATE TABLE t (id int PRIMARY KEY, v text);"
                "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 20000) g;"
                "VACUUM (FREEZE); CHECKPOINT;");
    const std::uint64_t old_page = page_of(server, "t", 100);
    const std::uint64_t new_page = page_of(server, "t", 12000);
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const auto full = dorvane_run({"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string(),
                                   "-h", server.socket_dir().string(), "-p", std::to_string(server.port()), "-u",
                                   "nxd", "-f"});
    ASSERT_TRUE(full.ok()) << full.err;
    const std::string full_id = newest_backup(backups);

    server.psql("UPDATE t SET v = 'changed' WHERE id = 12000;"
                "CREATE TABLE w AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 3000) g;");
    const std::string expected_t = contents(server, "t");  // hint bits settle before the increment
    const std::string expected_w = contents(server, "w");
    server.psql("CHECKPOINT");
    const auto inc = dorvane::testing::make_incremental_backup(backups, server.data_dir(),
                                                               dorvane::testing::connection_to(server),
                                                               dorvane::catalog::Identifier(full_id));
    ASSERT_TRUE(inc.has_value()) << inc.error();
    const fs::path t_rel = relation_file(server, "t");
    const fs::path w_rel = relation_file(server, "w");
    server.stop();
    const fs::path inc_dir = backups / inc->text();
    ASSERT_TRUE(fs::exists(inc_dir / (t_rel.string() + "_incremental")));
    ASSERT_TRUE(fs::exists(inc_dir / w_rel));

    damage_body(server.data_dir() / t_rel, old_page);
    damage_body(server.data_dir() / t_rel, new_page);
    damage_body(server.data_dir() / w_rel, 1);
    const auto repaired = validate_yes(server, backups, inc->text());
    ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_TRUE(contains(repaired.err, "3 repaired, 0 not repairable")) << repaired.err;
    EXPECT_TRUE(contains(repaired.err, "page " + std::to_string(new_page) + " of " + (inc_dir / t_rel).string() +
                                           "_incremental into"))
        << repaired.err;
    server.start();
    EXPECT_EQ(contents(server, "t"), expected_t);
    EXPECT_EQ(contents(server, "w"), expected_w);
}

// Only a stopped cluster is checked, and only against a finished chain; a compressed
// backup is read from its archive.
TEST(ValidateDatabaseE2e, RefusesClustersThatAreNotStoppedAndReadsCompressedBackups) {
    TestServer server = make_server(true);
    server.psql("CREATE TABLE t AS SELECT g AS id FROM generate_series(1, 100) g; CHECKPOINT;");
    const fs::path t_rel = relation_file(server, "t");
    server.stop();
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const std::string id = stopped_backup(server, backups);
    const std::string compressed = stopped_backup(server, backups, {"-c"});

    server.start();
    const auto running = validate_yes(server, backups, id);
    EXPECT_EQ(running.exit_code, 1);
    EXPECT_TRUE(contains(running.err, "Database must be in shutdown state")) << running.err;

    // Left "in production" by a crash.
    const auto crashed = server.run_as_postgres(
        {dorvane::testing::pg_bin("pg_ctl").string(), "-D", server.data_dir().string(), "-m", "immediate", "stop"});
    ASSERT_TRUE(crashed.ok()) << crashed.err;
    const auto in_production = validate_yes(server, backups, id);
    EXPECT_EQ(in_production.exit_code, 1);
    EXPECT_TRUE(contains(in_production.err, "in production")) << in_production.err;
    server.start();
    server.stop();

    // A live process in the pid file; a stale pid file is no obstacle.
    const fs::path pid_file = server.data_dir() / "nxdmaster.pid";
    dorvane::testing::write_file(pid_file, std::to_string(::getpid()) + "\n" + server.data_dir().string() + "\n");
    const auto live = validate_yes(server, backups, id);
    EXPECT_EQ(live.exit_code, 1);
    EXPECT_TRUE(contains(live.err, "is running")) << live.err;
    dorvane::testing::write_file(pid_file, std::to_string(dorvane::testing::dead_pid()) + "\n");
    const auto stale = validate_yes(server, backups, id);
    EXPECT_EQ(stale.exit_code, 0) << stale.err;
    fs::remove(pid_file);

    // A compressed backup is read from its archive.
    const fs::path t_file = server.data_dir() / t_rel;
    damage_body(t_file, 0);
    const auto packed = validate_yes(server, backups, compressed);
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_TRUE(contains(packed.err, "page 0 of " + (backups / compressed / (compressed + ".tar.lz4")).string() + ":" +
                                         t_rel.string() + " into"))
        << packed.err;
    EXPECT_TRUE(contains(packed.err, "1 repaired, 0 not repairable")) << packed.err;

    // Another cluster (here a copy given another system identifier) is refused for
    // either backup before a page is read: its damaged page stays as it is.
    const fs::path other = tmp / "other";
    fs::copy(server.data_dir(), other, fs::copy_options::recursive);
    const fs::path other_control = other / "global" / "pg_control";
    const std::string identifier_bytes = read_file(other_control).substr(0, 8);
    std::uint64_t own = 0;
    std::memcpy(&own, identifier_bytes.data(), sizeof own);
    const std::uint64_t foreign = own ^ 0x5a5a5a5a5a5a5a5aULL;
    overwrite(other_control, 0, std::string(reinterpret_cast<const char*>(&foreign), sizeof foreign));
    damage_body(other / t_rel, 0);
    const std::string damaged_file = read_file(other / t_rel);
    for (const std::string& backup : {id, compressed}) {
        SCOPED_TRACE(backup);
        const auto refused = dorvane_run({"validate", "-t", "database", "-D", other.string(), "-B", backups.string(),
                                          "-i", backup, "-y"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(contains(refused.err, "The data directory \"" + other.string() + "\" belongs to another cluster "
                                          "than backup " + backup + " (system identifier " + std::to_string(foreign) +
                                          ", the backup's is " + std::to_string(own) + ")"))
            << refused.err;
        EXPECT_FALSE(contains(refused.err, "You are going to restore")) << refused.err;
        EXPECT_EQ(read_file(other / t_rel), damaged_file);
    }

    {
        auto catalog = Catalog::load_or_create(backups, false, true);
        ASSERT_TRUE(catalog.has_value());
        catalog->backup_mut(dorvane::catalog::Identifier(id))
            ->set_status(dorvane::catalog::backup::Status::error("failed"));
        ASSERT_TRUE(catalog->save().has_value());
    }
    const auto failed = validate_yes(server, backups, id);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(contains(failed.err, "cannot be validated: its status is Error")) << failed.err;

    const auto missing = dorvane_run({"validate", "-t", "database", "-B", backups.string(), "-i", id, "-y"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(contains(missing.err, "Database path is required")) << missing.err;

    server.start();
    EXPECT_EQ(server.psql("SELECT count(*) FROM t"), "100");
}

}  // namespace
