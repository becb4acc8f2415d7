// `validate -t checksum` and `-t nxd-checksum` through the real binary, on real backups
// of stopped test clusters (with and without data checksums) that hold a table in the
// default tablespace and one in a tablespace of their own.
//
// Each test works on its own copy of a backups directory made once per suite, damages
// it with positioned writes where it needs to, and proves what a user relies on: what
// was reported (file and block), the exit status, and that a check that only verifies
// left every byte of the backup and of the catalog as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "fs_utils/tree_fixture.hpp"
#include "nxdx/pure/page.hpp"
#include "support/files.hpp"
#include "support/incremental_backup.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/watch.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = nxdx::pure::page;
using dorvane::catalog::Catalog;
using dorvane::testing::CommandResult;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

CommandResult dorvane_run(std::vector<std::string> args) {
    args.insert(args.begin(), DORVANE_BINARY);
    return dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
}

void run_ok(const std::vector<std::string>& args) {
    const auto r = dorvane_run(args);
    if (!r.ok()) {
        throw std::runtime_error("dorvane failed: " + r.err);
    }
}

// Every entry below `dir` with its mode and, for a file, its bytes.
fs_test::Snapshot snapshot(const fs::path& dir) { return fs_test::snapshot(dir, false); }

// The names of the entries that differ between two snapshots (the contents are too big
// to print).
std::vector<std::string> changed(const fs_test::Snapshot& a, const fs_test::Snapshot& b) {
    std::vector<std::string> names;
    for (const auto& [name, value] : a) {
        if (auto other = b.find(name); other == b.end() || other->second != value) {
            names.push_back(name);
        }
    }
    for (const auto& [name, value] : b) {
        if (!a.contains(name)) {
            names.push_back(name);
        }
    }
    return names;
}

// Overwrites bytes of a file in place.
void pwrite_at(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string byte_at(const fs::path& path, std::uint64_t offset) { return dorvane::testing::read_file(path).substr(offset, 1); }

// Flips every bit of one byte.
void flip_byte(const fs::path& path, std::uint64_t offset) {
    const char old = byte_at(path, offset)[0];
    pwrite_at(path, offset, std::string(1, static_cast<char>(~old)));
}

void edit_record(const fs::path& backups, const std::string& id, const std::function<void(nlohmann::json&)>& edit) {
    const fs::path file = backups / "catalog.json";
    auto json = nlohmann::json::parse(dorvane::testing::read_file(file));
    edit(json["backups"][id]);
    dorvane::testing::write_file(file, json.dump(2));
}

// A stopped cluster with a table in the default tablespace and one in tablespace `ts`,
// and a backups directory holding its plain full backup.
struct Cluster {
    TestServer server;
    TempDir dir{"dorvane-validate-"};
    std::string full;      // plain full backup of the stopped cluster
    std::string table;     // relative path of table `t`
    std::string in_ts;     // relative path of table `in_ts` (below pg_tblspc)
    std::string catalog;   // relative path of pg_database (below global)

    explicit Cluster(bool data_checksums) : server(TestServer::create(options(data_checksums))) {
        const fs::path location = server.root() / "tablespace";
        fs::create_directories(location);
        dorvane::testing::chown_to_postgres(location);
        server.psql("CREATE TABLESPACE ts LOCATION '" + location.string() + "';");
        server.psql("CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 20000) g;");
        server.psql("CREATE TABLE in_ts TABLESPACE ts AS SELECT g AS id FROM generate_series(1, 5000) g;");
        table = server.psql("SELECT pg_relation_filepath('t');");
        in_ts = server.psql("SELECT pg_relation_filepath('in_ts');");
        catalog = server.psql("SELECT pg_relation_filepath('pg_database');");
        server.stop();
        run_ok({"backup", "--direct", "-D", server.data_dir().string(), "-B", backups().string()});
        full = only_identifier();
    }

    static dorvane::testing::TestServerOptions options(bool data_checksums) {
        dorvane::testing::TestServerOptions o;
        o.data_checksums = data_checksums;
        return o;
    }

    [[nodiscard]] fs::path backups() const { return dir / "backups"; }

    [[nodiscard]] std::string only_identifier() const {
        auto loaded = Catalog::load_or_create(backups(), false, true);
        if (!loaded || loaded->backups.size() != 1) {
            throw std::runtime_error("expected one backup");
        }
        return loaded->backups.begin()->first.text();
    }

    // A fresh copy of the backups directory, for one test to change.
    [[nodiscard]] std::unique_ptr<TempDir> copy() const {
        auto copy = std::make_unique<TempDir>("dorvane-validate-copy-");
        fs::copy(backups(), copy->path() / "backups", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return copy;
    }
};

CommandResult validate(const fs::path& backups, const std::string& id, std::vector<std::string> extra) {
    std::vector<std::string> args{"validate", "-B", backups.string(), "-i", id};
    args.insert(args.end(), extra.begin(), extra.end());
    return dorvane_run(args);
}

std::string pg_controldata(const fs::path& data_dir) {
    const auto r = dorvane::testing::run_command({dorvane::testing::pg_bin("pg_controldata").string(), data_dir.string()});
    return r.out;
}

// ---------------------------------------------------------------------------------
// A backup of a cluster with data checksums on.

// One cluster and its backup for all the tests of a suite.
template <bool DataChecksums>
class ClusterSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cluster_ = new Cluster(DataChecksums); }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    static inline Cluster* cluster_ = nullptr;
};

class ValidateChecksumsOn : public ClusterSuite<true> {};

TEST_F(ValidateChecksumsOn, CleanBackupVerifiesAndNothingIsWritten) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const auto before = snapshot(backups);

    auto r = validate(backups, cluster_->full, {"-t", "nxd-checksum", "-j", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("NXD checksums are correct"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pages that did not verify: 0"), std::string::npos) << r.err;

    r = validate(backups, cluster_->full, {});  // -t checksum is the default
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Backup checksum is correct"), std::string::npos) << r.err;

    EXPECT_EQ(changed(snapshot(backups), before), std::vector<std::string>{});  // catalog.json included
}

// One flipped byte in a page of base/, of global/ and of a tablespace file, a stored
// checksum of 0 and a damaged header: each reported with its file and block, exit 1,
// and the backup left byte for byte as it was.
TEST_F(ValidateChecksumsOn, DamagedPagesAreReportedWithFileAndBlock) {
    struct Case {
        const char* name;
        std::string relative;
        std::uint32_t block;
        std::size_t offset;   // within the page
        std::string bytes;    // written there; empty: the byte is flipped
        const char* message;  // expected before ", block N"
    };
    const Case cases[] = {
        {"base", cluster_->table, 3, 8100, "", "Checksum verification failed in file "},
        {"global", cluster_->catalog, 0, 8180, "", "Checksum verification failed in file "},
        {"tablespace", cluster_->in_ts, 1, 8100, "", "Checksum verification failed in file "},
        {"zero checksum", cluster_->table, 5, pg::PD_CHECKSUM_OFFSET, std::string(2, '\0'),
         "Checksum verification failed in file "},
        {"bad header", cluster_->table, 7, pg::PD_UPPER_OFFSET, std::string(2, '\0'), "Invalid page header in file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = cluster_->copy();
        const fs::path backups = copy->path() / "backups";
        const fs::path file = backups / cluster_->full / c.relative;
        const std::uint64_t offset = std::uint64_t{c.block} * pg::PAGE_SIZE + c.offset;
        if (c.bytes.empty()) {
            flip_byte(file, offset);
        } else {
            pwrite_at(file, offset, c.bytes);
        }
        const auto damaged = snapshot(backups);

        const auto r = validate(backups, cluster_->full, {"-t", "nxd-checksum"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.message + file.string() + ", block " + std::to_string(c.block)), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("pages that did not verify: 1"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("1 pages of backup " + cluster_->full + " did not verify"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("NXD checksums are correct"), std::string::npos) << r.err;
        EXPECT_EQ(changed(snapshot(backups), damaged), std::vector<std::string>{});

        // The backup checksum sees the change too, and changes nothing either.
        const auto sum = validate(backups, cluster_->full, {"-t", "checksum"});
        EXPECT_EQ(sum.exit_code, 1) << sum.err;
        EXPECT_NE(sum.err.find("Backup checksum is incorrect in backup \"" + cluster_->full + "\""), std::string::npos)
            << sum.err;
        EXPECT_EQ(changed(snapshot(backups), damaged), std::vector<std::string>{});
    }
}

// Pages a relation was extended with but that were never written are all zero: valid,
// counted, and never written to.
TEST_F(ValidateChecksumsOn, AllZeroPagesPass) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const auto zero_pages = [&] {
        const auto r = validate(backups, cluster_->full, {"-t", "nxd-checksum"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.err, m, std::regex(R"(\((\d+) all-zero\))"))) << r.err;
        return m.empty() ? -1 : std::stoi(m[1]);
    };
    const int before_count = zero_pages();
    const fs::path file = backups / cluster_->full / cluster_->in_ts;
    pwrite_at(file, fs::file_size(file), std::string(2 * pg::PAGE_SIZE, '\0'));
    const auto before = snapshot(backups);

    EXPECT_EQ(zero_pages(), before_count + 2);
    EXPECT_EQ(changed(snapshot(backups), before), std::vector<std::string>{});
}

TEST_F(ValidateChecksumsOn, RefusalsChangeNothing) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const std::string id = cluster_->full;

    // A compressed backup of the stopped cluster, and an incremental one on a backup of
    // the running cluster (an increment needs its parent's start position).
    TestServer& server = cluster_->server;
    run_ok({"backup", "--direct", "-c", "-D", server.data_dir().string(), "-B", backups.string()});
    server.start();
    // The stand-in has no change-data capture: pages are compared with the chain.
    server.psql("CREATE OR REPLACE FUNCTION public.vcdc_get_version() RETURNS int4 LANGUAGE sql AS $$ SELECT 0 $$;");
    run_ok({"backup", "--direct", "-f", "-D", server.data_dir().string(), "-B", backups.string(), "-h",
            server.socket_dir().string(), "-p", std::to_string(server.port()), "-u", "nxd"});
    std::string compressed;
    std::string running;
    {
        const auto loaded = Catalog::load_or_create(backups, false, true);
        ASSERT_TRUE(loaded.has_value());
        for (const auto& [key, record] : loaded->backups) {
            if (record.is_archived()) {
                compressed = key.text();
            } else if (key.text() != id) {
                running = key.text();
            }
        }
    }
    const auto increment = dorvane::testing::make_incremental_backup(
        backups, server.data_dir(), dorvane::testing::connection_to(server), dorvane::catalog::Identifier(running));
    server.stop();
    ASSERT_TRUE(increment.has_value()) << increment.error();
    ASSERT_FALSE(compressed.empty());
    const auto before = snapshot(backups);

    struct Case {
        const char* name;
        std::string id;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"compressed", compressed, {"-t", "nxd-checksum"}, "We can only check NXD checksums in plain full backups"},
        {"incremental", increment->text(), {"-t", "nxd-checksum"},
         "We can only check NXD checksums in plain full backups"},
        {"enable on checksums", id, {"-t", "nxd-checksum", "-e"}, "NxdChecksum is already enabled in backup"},
        {"store again", id, {"-t", "checksum", "-e"}, "Backup checksum is already enabled"},
        {"unknown", "NOSUCHBACKUP", {"-t", "nxd-checksum"}, "No backup found to validate NOSUCHBACKUP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = validate(backups, c.id, c.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("Failed to validate a backup"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(changed(snapshot(backups), before), std::vector<std::string>{});
    }

    // A backup that did not finish is refused by every check, naming its status.
    edit_record(backups, id, [](nlohmann::json& record) { record["status"] = {{"Error", "copy failed"}}; });
    const auto failed = snapshot(backups);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", "checksum"}, {"-t", "checksum", "-e"}, {"-t", "nxd-checksum"}}) {
        const auto r = validate(backups, id, args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("Backup \"" + id + "\" cannot be validated: its status is Error"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Cannot restore"), std::string::npos) << r.err;
        EXPECT_EQ(changed(snapshot(backups), failed), std::vector<std::string>{});
    }
}

// Bytes that are no page of the page layout (size-and-version not 8196): what an
// encrypted relation holds.
std::string foreign_page() {
    std::string page(pg::PAGE_SIZE, '\0');
    for (std::size_t i = 0; i < page.size(); ++i) {
        page[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    page[pg::PD_PAGESIZE_VERSION_OFFSET] = '\x11';
    return page;
}

// A page in another layout is possibly encrypted: warned about with its file and
// block, counted, and no failure; nothing is written.
TEST_F(ValidateChecksumsOn, PossiblyEncryptedPageWarnsAndPasses) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const fs::path file = backups / cluster_->full / cluster_->table;
    pwrite_at(file, 2 * pg::PAGE_SIZE, foreign_page());
    const auto before = snapshot(backups);

    const auto r = validate(backups, cluster_->full, {"-t", "nxd-checksum"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Possibly encrypted block 2 in file: " + file.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 pages possibly encrypted, not verified"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pages that did not verify: 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("NXD checksums are correct"), std::string::npos) << r.err;
    EXPECT_EQ(changed(snapshot(backups), before), std::vector<std::string>{});
}

// Store mode fills in a missing backup checksum; verify mode then accepts it.
TEST_F(ValidateChecksumsOn, BackupChecksumIsStoredOnceThenVerified) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const std::string id = cluster_->full;
    const auto stored = Catalog::load_or_create(backups, false, true)->backup(dorvane::catalog::Identifier(id))->checksum();
    ASSERT_TRUE(stored.has_value());
    edit_record(backups, id, [](nlohmann::json& record) { record.erase("checksum"); });

    auto r = validate(backups, id, {});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Backup checksum is disabled"), std::string::npos) << r.err;

    r = validate(backups, id, {"-e"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Catalog::load_or_create(backups, false, true)->backup(dorvane::catalog::Identifier(id))->checksum(),
              stored);
    r = validate(backups, id, {"-t", "checksum"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---------------------------------------------------------------------------------
// A backup of a cluster with data checksums off.

class ValidateChecksumsOff : public ClusterSuite<false> {};

// Enabling writes every page's checksum and the control file, stores the new backup
// checksum, and leaves a backup that the server's own tools accept, that restores and
// starts with the same rows.
TEST_F(ValidateChecksumsOff, EnableGivesABackupTheServerAccepts) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const std::string id = cluster_->full;
    const fs::path backup = backups / id;
    ASSERT_NE(pg_controldata(backup).find("Data page checksum version:           0"), std::string::npos);

    auto r = validate(backups, id, {"-t", "nxd-checksum"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Checksums are disabled in backup " + id), std::string::npos) << r.err;

    r = validate(backups, id, {"-t", "nxd-checksum", "-e", "-j", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("NXD checksums are correct"), std::string::npos) << r.err;

    EXPECT_NE(pg_controldata(backup).find("Data page checksum version:           1"), std::string::npos)
        << pg_controldata(backup);
    dorvane::testing::chown_to_postgres(copy->path());
    const auto check = dorvane::testing::run_as_postgres(
        {dorvane::testing::pg_bin("pg_checksums").string(), "--check", "-D", backup.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("Bad checksums:  0"), std::string::npos) << check.out;
    EXPECT_EQ(validate(backups, id, {"-t", "checksum"}).exit_code, 0);
    EXPECT_EQ(validate(backups, id, {"-t", "nxd-checksum"}).exit_code, 0);

    // Restored (tablespace relocated) and started: the rows are there.
    TempDir restored("dorvane-validate-restored-");
    const fs::path old_location = cluster_->server.root() / "tablespace";
    const fs::path new_location = restored / "ts";
    run_ok({"restore", "-B", backups.string(), "-i", id, "-D", (restored / "data").string(), "-T",
            old_location.string() + "=" + new_location.string()});
    TestServer server = TestServer::adopt(std::move(restored));
    server.start();
    EXPECT_EQ(server.psql("SHOW data_checksums;"), "on");
    EXPECT_EQ(server.psql("SELECT count(*), sum(id) FROM t;"), "20000|200010000");
    EXPECT_EQ(server.psql("SELECT count(*), sum(id) FROM in_ts;"), "5000|12502500");
}

// Enable mode refuses a backup that is not what its stored checksum says, or that has
// a page it cannot vouch for, before writing anything.
TEST_F(ValidateChecksumsOff, EnableRefusesADamagedBackupAndWritesNothing) {
    struct Case {
        const char* name;
        std::string relative;
        std::uint64_t offset;
        std::string bytes;
        bool drop_stored_checksum;
        const char* message;
    };
    const Case cases[] = {
        {"stored checksum differs", "postgresql.conf", 0, "#x", false, "Backup checksum is incorrect in backup"},
        {"stray page checksum", cluster_->table, 2 * pg::PAGE_SIZE + pg::PD_CHECKSUM_OFFSET, "\x12\x34", true,
         "Checksum verification failed in file "},
        {"bad header", cluster_->in_ts, pg::PD_UPPER_OFFSET, std::string("\0\0", 2), true,
         "Invalid page header in file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = cluster_->copy();
        const fs::path backups = copy->path() / "backups";
        pwrite_at(backups / cluster_->full / c.relative, c.offset, c.bytes);
        if (c.drop_stored_checksum) {
            edit_record(backups, cluster_->full, [](nlohmann::json& record) { record.erase("checksum"); });
        }
        const auto before = snapshot(backups);

        const auto r = validate(backups, cluster_->full, {"-t", "nxd-checksum", "-e"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(changed(snapshot(backups), before), std::vector<std::string>{});
    }
}

// Enable mode writes every other page's checksum and never a page in another layout.
TEST_F(ValidateChecksumsOff, EnableLeavesPossiblyEncryptedPagesAsTheyAre) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const std::string id = cluster_->full;
    const fs::path file = backups / id / cluster_->table;
    pwrite_at(file, 2 * pg::PAGE_SIZE, foreign_page());
    edit_record(backups, id, [](nlohmann::json& record) { record.erase("checksum"); });

    auto r = validate(backups, id, {"-t", "nxd-checksum", "-e"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Possibly encrypted block 2 in file: " + file.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 pages possibly encrypted, not verified"), std::string::npos) << r.err;
    EXPECT_EQ(dorvane::testing::read_file(file).substr(2 * pg::PAGE_SIZE, pg::PAGE_SIZE), foreign_page());
    EXPECT_NE(pg_controldata(backups / id).find("Data page checksum version:           1"), std::string::npos);

    // The other pages carry their checksums now: verify mode passes with the warning.
    r = validate(backups, id, {"-t", "nxd-checksum"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Possibly encrypted block 2 in file: " + file.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pages that did not verify: 0"), std::string::npos) << r.err;
}

// Someone who can write into the backups directory plants a link to a live cluster's
// directory or file, a FIFO or a directory where the backup keeps its files: every
// mode of validate, verify and enable, and restore fail naming the path, and no byte
// outside the backup directory changes (the live cluster's control file keeps its
// checksum version 0).
TEST_F(ValidateChecksumsOff, PlantedLinksAndSpecialFilesAreRefusedAndNothingOutsideChanges) {
    struct Case {
        const char* name;
        std::string entry;  // relative to the backup directory
        enum { Link, Fifo, Directory } kind;
    };
    const Case cases[] = {
        {"global link", "global", Case::Link},
        {"base link", "base", Case::Link},
        {"relation file link", cluster_->table, Case::Link},
        {"relation file fifo", cluster_->table, Case::Fifo},
        {"relation file directory", cluster_->table, Case::Directory},
        // In a plain backup a tablespace is a directory, never a link.
        {"tablespace link", (fs::path(cluster_->in_ts).begin()->string() + "/" +
                             std::next(fs::path(cluster_->in_ts).begin())->string()),
         Case::Link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = cluster_->copy();
        const fs::path backups = copy->path() / "backups";
        const std::string id = cluster_->full;
        // The "live cluster" the link leads to: a copy of the stopped cluster.
        const fs::path live = copy->path() / "live";
        fs::copy(cluster_->server.data_dir(), live, fs::copy_options::recursive);
        const fs::path entry = backups / id / c.entry;
        fs::remove_all(entry);
        switch (c.kind) {
            case Case::Link:
                fs::create_symlink(live / c.entry, entry);
                break;
            case Case::Fifo: ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); break;
            case Case::Directory: fs::create_directories(entry / "1"); break;
        }
        const auto live_before = snapshot(live);
        // A directory where a relation's file belongs is named as such.
        const std::string named = "\"" + entry.string() + "\" in a backup directory is " +
                                  (c.kind == Case::Directory ? "a directory where the server keeps a file of that name"
                                                             : "neither a regular file nor a directory");

        std::vector<std::vector<std::string>> runs = {
            {"-t", "checksum"}, {"-t", "nxd-checksum"}, {"-t", "nxd-checksum", "-e"}};
        for (const auto& args : runs) {
            SCOPED_TRACE(args.back());
            const auto r = validate(backups, id, args);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        }
        const fs::path target = copy->path() / "restored";
        const auto restored = dorvane_run({"restore", "-B", backups.string(), "-i", id, "-D", target.string()});
        EXPECT_EQ(restored.exit_code, 1) << restored.err;
        EXPECT_NE(restored.err.find(named), std::string::npos) << restored.err;
        EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target));
        // Store mode of the backup checksum, on a record without one.
        edit_record(backups, id, [](nlohmann::json& record) { record.erase("checksum"); });
        const auto store = validate(backups, id, {"-t", "checksum", "-e"});
        EXPECT_EQ(store.exit_code, 1) << store.err;
        EXPECT_NE(store.err.find(named), std::string::npos) << store.err;
        EXPECT_EQ(store.err.find("Backup checksum is correct"), std::string::npos) << store.err;

        EXPECT_EQ(changed(snapshot(live), live_before), std::vector<std::string>{});
        EXPECT_NE(pg_controldata(live).find("Data page checksum version:           0"), std::string::npos);
    }
}

// A backup whose control file is a hard link to another cluster's (copies deduplicated
// with hard links share their files that way): reading through it is fine, but enable
// mode refuses it, naming it, before it writes anything, and the other cluster's
// control file keeps its checksum version 0.
TEST_F(ValidateChecksumsOff, EnableRefusesAHardLinkedFileAndWritesNothing) {
    const auto copy = cluster_->copy();
    const fs::path backups = copy->path() / "backups";
    const std::string id = cluster_->full;
    const fs::path other = copy->path() / "other";
    fs::copy(cluster_->server.data_dir(), other, fs::copy_options::recursive);
    const fs::path control = backups / id / "global/pg_control";
    fs::remove(control);
    fs::create_hard_link(other / "global/pg_control", control);
    const auto other_before = snapshot(other);
    const auto backup_before = snapshot(backups);

    auto r = validate(backups, id, {"-t", "checksum"});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    r = validate(backups, id, {"-t", "nxd-checksum", "-e"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("\"" + control.string() + "\" in a backup directory has more than one hard link"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(changed(snapshot(other), other_before), std::vector<std::string>{});
    EXPECT_EQ(changed(snapshot(backups), backup_before), std::vector<std::string>{});
    EXPECT_NE(pg_controldata(other).find("Data page checksum version:           0"), std::string::npos);

    // A hard-linked relation file is refused the same way.
    fs::remove(control);
    fs::copy_file(other / "global/pg_control", control);
    const fs::path table = backups / id / cluster_->table;
    fs::remove(table);
    fs::create_hard_link(other / cluster_->table, table);
    const auto table_before = snapshot(other);
    r = validate(backups, id, {"-t", "nxd-checksum", "-e"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("\"" + table.string() + "\" in a backup directory has more than one hard link"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(changed(snapshot(other), table_before), std::vector<std::string>{});
    EXPECT_NE(pg_controldata(backups / id).find("Data page checksum version:           0"), std::string::npos);
}

// `dorvane args...` started without waiting for it; its output goes nowhere.
pid_t start_dorvane(std::vector<std::string> args) {
    args.insert(args.begin(), DORVANE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// The status of backup `id` as "catalog.json" holds it ("Done", "Changing", ...).
std::string stored_status(const fs::path& backups, const std::string& id) {
    const auto json = nlohmann::json::parse(dorvane::testing::read_file(backups / "catalog.json"));
    return json.at("backups").at(id).at("status").dump();
}

// Whether `child` has ended; it is reaped then.
bool ended(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == child;
}

// However `-e` ends while it rewrites the backup (kill -9, Ctrl-C or SIGTERM at several
// points), the backup is never left `Done` with files its stored checksum does not
// describe: it is as it was, or `Changing` (so `list` says, and `restore` and the
// other checks refuse it, naming the way out) until the same command run again
// completes it. Then its checksum verifies, and it restores with that check.
TEST_F(ValidateChecksumsOff, AnInterruptedEnableIsLeftAsItWasOrCompletedByARerun) {
    const std::string id = cluster_->full;
    struct Point {
        const char* name;
        int signal;
        // After the record says `Changing`, once this many files of the backup were
        // written to; -1: right after the start.
        int after_files;
    };
    const Point points[] = {{"kill -9 at the start", SIGKILL, -1},
                            {"kill -9 as the writes begin", SIGKILL, 0},
                            {"Ctrl-C as the writes begin", SIGINT, 0},
                            {"kill -9 during the writes", SIGKILL, 1},
                            {"Ctrl-C during the writes", SIGINT, 3},
                            {"SIGTERM during the writes", SIGTERM, 2}};
    int interrupted_changing = 0;
    std::unique_ptr<TempDir> last;
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        auto copy = cluster_->copy();
        const fs::path backups = copy->path() / "backups";
        dorvane::testing::DirectoryWatch writes;
        ASSERT_TRUE(writes.add_tree(backups / id, IN_MODIFY));
        const pid_t child = start_dorvane({"validate", "-B", backups.string(), "-i", id, "-t", "nxd-checksum", "-e"});
        ASSERT_GT(child, 0);
        bool gone = false;
        if (point.after_files >= 0) {
            const bool changing = dorvane::testing::wait_until(
                [&] {
                    try {
                        if (stored_status(backups, id) == "\"Changing\"") {
                            return true;
                        }
                    } catch (const std::exception&) {
                        // Read while it was replaced: try again.
                    }
                    gone = ended(child);
                    return gone;
                },
                std::chrono::minutes(1), std::chrono::milliseconds(1));
            std::set<fs::path> written;
            if (changing && !gone && point.after_files > 0) {
                (void)writes.wait_for(
                    [&](const dorvane::testing::DirectoryWatch::Event& event) {
                        written.insert(event.dir / event.name);
                        return written.size() >= static_cast<std::size_t>(point.after_files);
                    },
                    [&] { return gone = ended(child); });
            }
        }
        if (!gone) {
            ::kill(child, point.signal);
            int status = 0;
            ::waitpid(child, &status, 0);
        }

        if (stored_status(backups, id) == "\"Changing\"") {
            ++interrupted_changing;
            const auto listed = dorvane_run({"list", "-B", backups.string(), "--json"});
            ASSERT_EQ(listed.exit_code, 0) << listed.err;
            EXPECT_EQ(nlohmann::json::parse(listed.out)[0].at("status"), "Changing") << listed.out;
            const std::string way_out = "Backup " + id + " is being changed: an interrupted `validate -t nxd-checksum -e`";
            for (const auto& other : std::vector<std::vector<std::string>>{{"-t", "checksum"}, {"-t", "nxd-checksum"}}) {
                const auto refused = validate(backups, id, other);
                EXPECT_EQ(refused.exit_code, 1);
                EXPECT_NE(refused.err.find(way_out), std::string::npos) << refused.err;
            }
            const auto restore = dorvane_run({"restore", "-B", backups.string(), "-i", id, "-D",
                                              (copy->path() / "restored").string()});
            EXPECT_EQ(restore.exit_code, 1);
            EXPECT_NE(restore.err.find(way_out), std::string::npos) << restore.err;
        } else {
            EXPECT_EQ(stored_status(backups, id), "\"Done\"");
        }
        // The same command completes the job, whatever the interruption left.
        const auto rerun = validate(backups, id, {"-t", "nxd-checksum", "-e"});
        if (rerun.exit_code != 0) {
            // Only a run that had finished all its writes is refused: checksums are on.
            EXPECT_NE(rerun.err.find("NxdChecksum is already enabled in backup"), std::string::npos) << rerun.err;
        }
        EXPECT_EQ(stored_status(backups, id), "\"Done\"");
        EXPECT_NE(pg_controldata(backups / id).find("Data page checksum version:           1"), std::string::npos);
        const auto checked = validate(backups, id, {"-t", "checksum"});
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
        const auto verified = validate(backups, id, {"-t", "nxd-checksum"});
        EXPECT_EQ(verified.exit_code, 0) << verified.err;
        last = std::move(copy);
    }
    EXPECT_GT(interrupted_changing, 0) << "no interruption came while the backup was being changed";

    // A run killed after it switched checksums on in the control file but before it
    // saved the record: the record says `Changing` with the old checksum, the control
    // file says on. The rerun takes it up and stores the checksum of what is there.
    const fs::path backups = last->path() / "backups";
    edit_record(backups, id, [](nlohmann::json& record) {
        record["status"] = "Changing";
        record["checksum"] = 12345;
    });
    const auto resumed = validate(backups, id, {"-t", "nxd-checksum", "-e"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(stored_status(backups, id), "\"Done\"");
    EXPECT_EQ(validate(backups, id, {"-t", "checksum"}).exit_code, 0);

    // Restored with its checksum checked, and started: the rows are there.
    TempDir restored("dorvane-validate-restored-");
    const fs::path old_location = cluster_->server.root() / "tablespace";
    run_ok({"restore", "-B", backups.string(), "-i", id, "-D", (restored / "data").string(), "-T",
            old_location.string() + "=" + (restored / "ts").string()});
    TestServer server = TestServer::adopt(std::move(restored));
    server.start();
    EXPECT_EQ(server.psql("SHOW data_checksums;"), "on");
    EXPECT_EQ(server.psql("SELECT count(*), sum(id) FROM t;"), "20000|200010000");
}

}  // namespace
