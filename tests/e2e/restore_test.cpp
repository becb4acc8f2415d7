// `restore` end to end: a real server archives its WAL through `backup-wal`, its
// backups are taken with `backup --direct` (increments, which the command line does
// not make, by the same command in this process), restored into empty directories, and a
// server started on each restored directory must recover through `restore-wal` to
// exactly the chosen point: a restore point, a time, a transaction, a log position,
// the end of the archive, or the backup's own end. Around that: a compressed backup,
// a stopped cluster that needs no recovery, a chain of incremental backups that must
// come back as the last backup saw the files, and the checksum check.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/restored_cluster.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::catalog::Catalog;
using dorvane::testing::CommandResult;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using Source = dorvane::testing::ArchivingSource;
using dorvane::testing::dorvane_run;

struct Restored {
    CommandResult result;
    TempDir root{"dorvane-restored-"};
    [[nodiscard]] fs::path data() const { return root / "data"; }
};

std::unique_ptr<Restored> restore(const fs::path& backups, const Backup& backup, std::vector<std::string> extra = {}) {
    auto restored = std::make_unique<Restored>();
    std::vector<std::string> args{"restore", "-B", backups.string(), "-i", backup.identifier().text(), "-D",
                                  restored->data().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    restored->result = dorvane_run(args);
    return restored;
}

// Starts a server on the restored directory and waits until recovery has ended.
TestServer start(std::unique_ptr<Restored> restored) {
    EXPECT_TRUE(restored->result.ok()) << restored->result.err;
    return dorvane::testing::start_restored(std::move(restored->root));
}

std::string rows(const TestServer& server) {
    return server.psql("select coalesce(string_agg(id::text, ',' order by id), '') from t");
}

TEST(RestoreE2e, PointInTimeRecoveryStopsWhereAsked) {
    Source source;
    const TestServer& s = source.server;
    s.psql("create table t (id int); insert into t values (1)");
    const Backup plain = source.backup();
    const Backup packed = source.backup({"-c"});

    s.psql("insert into t values (2)");
    s.psql("select pg_create_restore_point('before_three')");
    s.psql("insert into t values (3)");
    const std::string time =
        s.psql("select to_char(clock_timestamp() at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || '+00'");
    s.psql("select pg_sleep(0.2); insert into t values (4)");
    const std::string xid = s.psql("begin; insert into t values (5); select txid_current(); commit;");
    s.psql("insert into t values (6)");
    const std::string lsn = s.psql("select pg_current_wal_lsn()");
    s.psql("insert into t values (7)");
    source.archive_current_wal();

    struct Case {
        const char* what;
        const Backup& backup;
        std::vector<std::string> options;
        std::string rows;
    };
    const std::vector<Case> cases = {
        {"the backup's end", plain, {}, "1"},
        {"restore point", plain, {"--target-name", "before_three", "--action", "promote"}, "1,2"},
        {"restore point, compressed", packed, {"--target-name", "before_three", "--action", "promote"}, "1,2"},
        {"time", plain, {"--target-time", time, "--action", "promote"}, "1,2,3"},
        {"transaction", plain, {"--target-xid", xid, "--action", "promote"}, "1,2,3,4,5"},
        {"log position", plain, {"--target-lsn", lsn, "--action", "promote"}, "1,2,3,4,5,6"},
        {"end of the archive", plain, {"--target-lsn", "latest"}, "1,2,3,4,5,6,7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto restored = restore(source.backups(), c.backup, c.options);
        ASSERT_TRUE(restored->result.ok()) << restored->result.err;
        EXPECT_TRUE(fs::exists(restored->data() / "recovery.signal"));
        TestServer server = start(std::move(restored));
        EXPECT_EQ(rows(server), c.rows) << server.log_text();
        // The server can write after promotion, on a timeline of its own.
        server.psql("insert into t values (100)");
    }
}

// A time typed without a zone is an instant of the zone the restore runs in, whatever
// zone the restored server keeps: the copy holds exactly the rows committed before it.
// West of the server's zone the instant would otherwise be read hours early, east of it
// hours late.
TEST(RestoreE2e, ATimeWithoutAZoneIsTheInstantOfTheRestoresZone) {
    Source source;
    const TestServer& s = source.server;
    s.psql("alter system set timezone = 'UTC'");
    s.psql("select pg_reload_conf()");
    s.psql("create table t (id int); insert into t values (1)");
    const Backup backup = source.backup();
    s.psql("insert into t values (2)");
    // One instant between the two commits, as a clock in each zone shows it.
    const std::string shown = s.psql(
        "select to_char(x at time zone 'America/New_York', 'YYYY-MM-DD HH24:MI:SS.US') || '|' || "
        "to_char(x at time zone 'Asia/Tokyo', 'YYYY-MM-DD HH24:MI:SS.US') || '|' || "
        "to_char(x at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS') from (select clock_timestamp() as x) as now");
    s.psql("select pg_sleep(0.2); insert into t values (3)");
    source.archive_current_wal();
    const std::string new_york = shown.substr(0, shown.find('|'));
    const std::string tokyo = shown.substr(new_york.size() + 1, shown.rfind('|') - new_york.size() - 1);
    const std::string utc = shown.substr(shown.rfind('|') + 1);

    struct Case {
        const char* zone;
        std::string typed;
        const char* offset;  // December: no summer time in either zone
    };
    const std::vector<Case> cases{{"America/New_York", new_york, "-05"}, {"Asia/Tokyo", tokyo, "+09"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        auto restored = std::make_unique<Restored>();
        restored->result =
            dorvane_run({"restore", "-B", source.backups().string(), "-i", backup.identifier().text(), "-D",
                         restored->data().string(), "--target-time", c.typed, "--action", "promote"},
                        {{"TZ", c.zone}});
        ASSERT_TRUE(restored->result.ok()) << restored->result.err;
        const std::string written = c.typed + c.offset;
        EXPECT_NE(slurp(restored->data() / "dorvane.conf").find("recovery_target_time = '" + written + "'"),
                  std::string::npos);
        // The log names the instant as written and in UTC.
        EXPECT_NE(restored->result.err.find("\"" + written + "\", that is " + utc), std::string::npos)
            << restored->result.err;
        EXPECT_EQ(restored->result.err.find("include nxd.auto.conf"), std::string::npos)
            << restored->result.err;
        TestServer server = start(std::move(restored));
        EXPECT_EQ(server.psql("show timezone"), "UTC");
        EXPECT_EQ(rows(server), "1,2") << server.log_text();
    }
}

// A copy whose configuration does not read nxd.auto.conf would start without its
// recovery settings ("must specify restore_command"): the restore adds the line, which
// is all the copy lacks, and says so.
TEST(RestoreE2e, ACopyThatDoesNotReadTheAutoConfIsGivenTheLine) {
    Source source;
    TestServer& s = source.server;
    s.psql("create table t (id int); insert into t values (1)");
    const std::string line = "include_if_exists = 'nxd.auto.conf'";
    s.remove_conf_line(line);
    const Backup backup = source.backup();
    auto restored = restore(source.backups(), backup);
    ASSERT_TRUE(restored->result.ok()) << restored->result.err;
    const std::string conf = (restored->data() / "postgresql.conf").string();
    EXPECT_NE(restored->result.err.find("\"" + conf + "\" did not include nxd.auto.conf"), std::string::npos)
        << restored->result.err;
    EXPECT_NE(restored->result.err.find("This line is added at its end: " + line), std::string::npos)
        << restored->result.err;
    EXPECT_TRUE(slurp(restored->data() / "postgresql.conf").ends_with("\n" + line + "\n"));
    TestServer server = start(std::move(restored));
    EXPECT_EQ(rows(server), "1");
}

// Relation files of a data directory (everything below "base" and "global" but the
// relation cache, which the server rebuilds) with their contents.
std::map<std::string, std::string> relation_files(const fs::path& data) {
    std::map<std::string, std::string> out;
    for (const char* top : {"base", "global"}) {
        for (const auto& entry : fs::recursive_directory_iterator(data / top)) {
            if (entry.is_regular_file() && entry.path().filename() != "pg_internal.init") {
                out[entry.path().lexically_relative(data).string()] = slurp(entry.path());
            }
        }
    }
    return out;
}

TEST(RestoreE2e, IncrementalChainOfAStoppedClusterComesBackAsTheLastBackupSawIt) {
    Source source;
    const TestServer& s = source.server;
    // A server without change-data capture: the increments come from comparing pages with the chain.
    s.psql("create function public.vcdc_get_version() returns int4 language sql as $$ select 0 $$");
    s.psql("create table t (id int, payload text); "
           "insert into t select g, repeat(md5(g::text), 4) from generate_series(1, 20000) g");
    const Backup full = source.backup();
    // Updates in place, a new relation, and a vacuum that gives the table its free-space
    // and visibility maps.
    s.psql("update t set payload = 'changed' where id % 100 = 0; "
           "create table u (id int); insert into u select generate_series(1, 500)");
    s.psql("vacuum t");
    const Backup first = source.increment(full);
    // The table's tail deleted and vacuumed away (the file shrinks), then new rows.
    s.psql("delete from t where id > 19000");
    s.psql("vacuum t");
    s.psql("insert into t values (30000, 'last'); insert into u select generate_series(501, 600)");
    // A cleanly stopped cluster: the last backup makes no server call and needs no recovery.
    source.server.stop();
    const Backup last = source.increment(first);
    ASSERT_FALSE(last.start_lsn_value().has_value());
    const std::pair<const Backup*, const Backup*> links[] = {{&first, &full}, {&last, &first}};
    for (const auto& [increment, parent] : links) {
        EXPECT_TRUE(increment->status().is_done()) << increment->status().error_text();
        EXPECT_FALSE(increment->is_full());
        EXPECT_EQ(increment->parent, parent->identifier());
        bool has_increments = false;
        for (const auto& entry : fs::recursive_directory_iterator(source.backups() / increment->identifier().text())) {
            has_increments = has_increments || entry.path().filename().string().ends_with("_incremental");
        }
        EXPECT_TRUE(has_increments) << increment->identifier().text();
    }

    auto restored = restore(source.backups(), last);
    ASSERT_TRUE(restored->result.ok()) << restored->result.err;
    const fs::path data = restored->data();
    for (const char* absent : {"recovery.signal", "dorvane.conf", "backup_label"}) {
        EXPECT_FALSE(fs::exists(data / absent)) << absent;
    }
    const auto expected = relation_files(source.server.data_dir());
    const auto got = relation_files(data);
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [name, content] : expected) {
        const auto found = got.find(name);
        ASSERT_NE(found, got.end()) << name;
        EXPECT_TRUE(found->second == content) << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        EXPECT_EQ(entry.path().filename().string().find("_incremental"), std::string::npos) << entry.path();
    }

    TestServer server = start(std::move(restored));
    EXPECT_EQ(server.psql("select count(*), count(*) filter (where payload = 'changed'), max(id) from t"),
              "19001|190|30000");
    EXPECT_EQ(server.psql("select count(*), max(id) from u"), "600|600");
}

TEST(RestoreE2e, StoppedClusterBackupAndTheChecksumCheck) {
    Source source;
    source.server.psql("create table t (id int); insert into t values (1), (2)");
    source.server.stop();
    const Backup backup = source.backup();

    // Nothing to recover and nothing asked: the directory starts as it is.
    auto restored = restore(source.backups(), backup);
    ASSERT_TRUE(restored->result.ok()) << restored->result.err;
    EXPECT_FALSE(fs::exists(restored->data() / "recovery.signal"));
    EXPECT_FALSE(fs::exists(restored->data() / "dorvane.conf"));
    {
        TestServer server = start(std::move(restored));
        EXPECT_EQ(rows(server), "1,2");
    }

    // A damaged backup is refused before anything is copied; --no-checksum takes it.
    const fs::path version = source.backups() / backup.identifier().text() / "PG_VERSION";
    {
        std::ofstream out(version, std::ios::app);
        out << "damage";
    }
    auto refused = restore(source.backups(), backup);
    EXPECT_EQ(refused->result.exit_code, 1);
    EXPECT_NE(refused->result.err.find("Backup checksum is incorrect in backup \"" + backup.identifier().text()),
              std::string::npos)
        << refused->result.err;
    EXPECT_FALSE(fs::exists(refused->data())) << "compared before the target is made";
    auto unchecked = restore(source.backups(), backup, {"--no-checksum"});
    EXPECT_TRUE(unchecked->result.ok()) << unchecked->result.err;
    EXPECT_NE(slurp(unchecked->data() / "PG_VERSION").find("damage"), std::string::npos);
}

// A running cluster's directory that holds a stale "backup_label" (left by an old
// backup, or by a copy of the directory): the direct backup copies it, then the
// server's label replaces it, and the checksum recorded is that of what the backup
// holds, so the restore with its checksum check takes it and brings the server's label.
TEST(RestoreE2e, ADirectBackupOverAStaleLabelRestoresWithItsChecksum) {
    Source source;
    source.server.psql("create table t (id int); insert into t values (1), (2)");
    const fs::path stale = source.server.data_dir() / "backup_label";
    dorvane::testing::write_file(stale, "START WAL LOCATION: 0/1000028 (file 000000010000000000000001)\nLABEL: stale\n");
    const Backup backup = source.backup();
    fs::remove(stale);

    auto restored = restore(source.backups(), backup);
    ASSERT_TRUE(restored->result.ok()) << restored->result.err;
    const std::string label = slurp(restored->data() / "backup_label");
    EXPECT_EQ(label.find("LABEL: stale"), std::string::npos) << label;
    EXPECT_NE(label.find("LABEL: " + backup.identifier().text()), std::string::npos) << label;
    TestServer server = start(std::move(restored));
    EXPECT_EQ(rows(server), "1,2");
}

// A restore that fails after it began writing takes back what it wrote, as the target
// was missing or empty when it began, and says so; a target it made is removed with
// the parents it made on the way, an empty one it was given is left empty, and so is
// the empty directory a link given as the target names (the link stays). The next run
// then finds the target usable.
TEST(RestoreE2e, AFailedRestoreRemovesWhatItWrote) {
    Source source;
    source.server.psql("create table t (id int); insert into t select generate_series(1, 50000)");
    source.server.stop();
    const Backup backup = source.backup({"-c"});
    const fs::path archive = source.backups() / backup.identifier().text() / (backup.identifier().text() + ".tar.lz4");
    const std::string whole = slurp(archive);
    {
        std::ofstream cut(archive, std::ios::binary | std::ios::trunc);
        cut << whole.substr(0, whole.size() / 2);
    }
    TempDir root("dorvane-partial-");
    const fs::path missing = root / "missing";
    const fs::path empty = root / "empty";
    fs::create_directories(empty);
    const fs::path deep = root / "deep/er/data";
    const fs::path linked = root / "linked";
    const fs::path linked_dir = root / "elsewhere/pg";
    fs::create_directories(linked_dir);
    fs::create_directory_symlink(linked_dir, linked);
    for (const fs::path& target : {missing, empty, deep, linked}) {
        SCOPED_TRACE(target.string());
        // Cut off in the middle of the archive: files were written.
        const auto cut = dorvane_run({"restore", "-B", source.backups().string(), "-i", backup.identifier().text(),
                                      "-D", target.string(), "--no-checksum"});
        EXPECT_EQ(cut.exit_code, 1) << cut.err;
        EXPECT_NE(cut.err.find("What this run wrote into \"" + target.string() + "\" was removed"), std::string::npos)
            << cut.err;
        // An identifier the catalog does not hold: refused before the target is made,
        // and nothing is said to be removed.
        const auto unknown =
            dorvane_run({"restore", "-B", source.backups().string(), "-i", "NOSUCHID", "-D", target.string()});
        EXPECT_EQ(unknown.exit_code, 1) << unknown.err;
        EXPECT_EQ(unknown.err.find("was removed"), std::string::npos) << unknown.err;
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(root / "deep"));
    ASSERT_TRUE(fs::is_directory(empty));
    EXPECT_TRUE(fs::is_empty(empty));
    EXPECT_TRUE(fs::is_symlink(linked));
    ASSERT_TRUE(fs::is_directory(linked_dir));
    EXPECT_TRUE(fs::is_empty(linked_dir));

    // Whole again, the same target takes the restore.
    {
        std::ofstream fixed(archive, std::ios::binary | std::ios::trunc);
        fixed << whole;
    }
    fs::create_directories(source.backups() / "wal");  // as the first archived segment makes it
    const auto again = dorvane_run({"restore", "-B", source.backups().string(), "-i", backup.identifier().text(),
                                    "-D", empty.string()});
    EXPECT_TRUE(again.ok()) << again.err;
    // The last line says where the copy is, whose it is, and what it needs before a
    // server starts on it (a copy left to root: to be given to the server's user); the
    // settings file it writes is an ordinary step, not a warning.
    const std::string last_line = again.err.substr(again.err.rfind('[', again.err.rfind("] ")));
    EXPECT_NE(last_line.find("INFO] Backup " + backup.identifier().text() + " is restored into \"" + empty.string() +
                             "\", which belongs to root, as whom no server runs. Before a server starts on it: make "
                             "the operating-system user of the server the owner of the directory"),
              std::string::npos)
        << again.err;
    EXPECT_NE(last_line.find("archive_mode = off"), std::string::npos) << last_line;
    EXPECT_EQ(again.err.find("WARN"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("does not exist"), std::string::npos) << again.err;

    // A WAL directory given as the archive itself (no "wal" below it) is questioned
    // when the restore sends the server there: here, for a recovery target. A copy of
    // a stopped cluster restored without one needs no WAL, and nothing is said.
    for (const bool with_target : {true, false}) {
        SCOPED_TRACE(with_target);
        const fs::path other = root / (with_target ? "other" : "other-offline");
        std::vector<std::string> args{"restore", "-B", source.backups().string(), "-i", backup.identifier().text(),
                                      "-D", other.string(), "--wal-directory", (source.backups() / "wal").string()};
        if (with_target) {
            args.insert(args.end(), {"--target-lsn", "latest"});
        }
        const auto archive_given = dorvane_run(args);
        EXPECT_TRUE(archive_given.ok()) << archive_given.err;
        EXPECT_EQ(archive_given.err.find("WARN] \"" + (source.backups() / "wal").string() +
                                         "\" has no \"wal\" subdirectory") != std::string::npos,
                  with_target)
            << archive_given.err;
        EXPECT_EQ(fs::exists(other / "recovery.signal"), with_target);
    }

    // -P on a terminal: a line per phase, each led by what it does (the checksum, then
    // the copy), and nothing drawn after the last line.
    const std::string id = backup.identifier().text();
    const auto shown = dorvane::testing::run_dorvane_on_terminal(
        {"restore", "-B", source.backups().string(), "-i", id, "-D", (root / "shown").string(), "-P"},
        {.present = true, .keys = "", .stderr_on_terminal = true, .env = {{"TERM", "xterm"}}}, root.path());
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    const std::string frame = "\r\x1b[2K";
    const auto checksum_phase = shown.terminal.find(frame + "Checksum of " + id + " [");
    const auto restore_phase = shown.terminal.find(frame + "Restoring " + id + " [");
    ASSERT_NE(checksum_phase, std::string::npos) << shown.terminal;
    ASSERT_NE(restore_phase, std::string::npos) << shown.terminal;
    EXPECT_LT(checksum_phase, restore_phase);
    const auto last = shown.terminal.find("is restored into");
    ASSERT_NE(last, std::string::npos) << shown.terminal;
    EXPECT_EQ(shown.terminal.find(frame, last), std::string::npos) << shown.terminal.substr(last);
}

}  // namespace
