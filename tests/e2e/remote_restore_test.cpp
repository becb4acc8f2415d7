// `restore --connection` end to end, over a real OpenSSH server on 127.0.0.1 whose
// user (`postgres` as root) runs the built program as the remote `dorvane`: a plain,
// a compressed and an incremental chain (plain and compressed increments) are restored
// remotely, a server is started on each as its owner and must hold the source's rows.
// Everything in a restored directory must have been made by the remote user (so
// nothing went through the local file system), with the modes the restore gives, and
// no local temporary file may stay behind. Refusals end with status 1 before the
// target is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/run_dorvane.hpp"
#include "support/files.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::testing::ArchivingSource;
using dorvane::testing::CommandResult;
using dorvane::testing::read_file;
using dorvane::testing::SshAgent;
using dorvane::testing::SshClientHome;
using dorvane::testing::SshServer;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

uid_t postgres_uid() { return static_cast<uid_t>(std::stoul(dorvane::testing::run_command({"id", "-u", "postgres"}).out)); }

// A stand-in for the remote program that answers the version probe with the text in
// "version" beside it, and is not found (status 127) while that file is missing.
constexpr const char* k_probe_standin = R"(#!/bin/sh
v="$(dirname "$0")/version"
[ -f "$v" ] || exit 127
cat "$v"
[ -f "$(dirname "$0")/warn" ] && echo "warning: something is odd" >&2
exit 0
)";

class RemoteRestoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = SshServer::start({.path_prefix = {dorvane::testing::dorvane_binary_for_postgres().parent_path()}});
        if (started) {
            server_ = started->release();
        } else {
            skip_reason_ = started.error();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (server_ == nullptr) {
            GTEST_SKIP() << "no SSH server here: " << skip_reason_;
        }
        if (server_->user() != "postgres") {
            GTEST_SKIP() << "the restored servers run as postgres, which needs root";
        }
        home_.write_known_hosts({server_->known_hosts_line("ed25519")});
        agent_ = std::make_unique<SshAgent>(std::vector<fs::path>{server_->authorized_key()});
    }

    // Runs the program as a user would, logging in through the agent (or with
    // `connection` as given); the local temporary directory is `temp_`.
    CommandResult run(std::vector<std::string> args) const {
        return dorvane::testing::run_dorvane_clean(args, {{"HOME", home_.path().string()},
                                                          {"SSH_AUTH_SOCK", agent_->socket().string()},
                                                          {"TMPDIR", temp_.path().string()}});
    }

    [[nodiscard]] static std::string connection() { return server_->user() + "@" + server_->address(); }

    static inline SshServer* server_ = nullptr;
    static inline std::string skip_reason_;
    SshClientHome home_;
    std::unique_ptr<SshAgent> agent_;
    TempDir temp_{"dorvane-localtmp-"};
};

TEST_F(RemoteRestoreTest, PlainCompressedAndIncrementalChainsComeBackOnTheRemoteHost) {
    ArchivingSource source;
    const TestServer& s = source.server;
    s.psql("create table t (id int, payload text); insert into t select g, 'one' from generate_series(1, 3000) g");
    // A tablespace, relocated by every restore into the remote target's directory.
    const fs::path location = s.root() / "tablespace";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    s.psql("create tablespace ts location '" + location.string() + "'");
    s.psql("create table in_ts tablespace ts as select g from generate_series(1, 500) g");
    const std::string ts_oid = s.psql("select oid from pg_tablespace where spcname = 'ts'");
    const Backup plain = source.backup();
    const Backup packed = source.backup({"-c"});
    s.psql("insert into t values (3001, 'after the backups')");
    source.archive_current_wal();

    // Chains whose last backup, an increment, is of the stopped cluster: on a plain and
    // on a compressed full backup (direct increments are never compressed themselves).
    const Backup plain_full = source.backup();
    const Backup packed_full = source.backup({"-c"});
    s.psql("update t set payload = 'changed' where id % 10 = 0; insert into t values (4000, 'late')");
    source.server.stop();
    const Backup plain_inc = source.increment(plain_full);
    const Backup packed_inc = source.increment(packed_full);
    const std::string all_rows = "3002|300|4000";

    struct Case {
        const char* what;
        const Backup& backup;
        std::string rows;  // count, changed rows, max id
        bool recovery;     // recovery files written
    };
    const std::vector<Case> cases = {
        {"plain full backup", plain, "3000|0|3000", true},
        {"compressed full backup", packed, "3000|0|3000", true},
        {"incremental chain on a plain backup", plain_inc, all_rows, false},
        {"incremental chain on a compressed backup", packed_inc, all_rows, false},
    };
    const uid_t owner = postgres_uid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root("dorvane-remote-restored-");
        dorvane::testing::chown_to_postgres(root.path());
        const fs::path data = root / "data";
        const fs::path relocated = root / "ts";
        const auto r = run({"restore", "-B", source.backups().string(), "-i", c.backup.identifier().text(), "-D", data.string(),
                            "-C", connection(), "-j", "4", "-T", location.string() + "=" + relocated.string()});
        ASSERT_TRUE(r.ok()) << r.err << "\n" << server_->log_text();

        EXPECT_TRUE(fs::is_empty(temp_.path())) << "a local temporary file stayed";
        EXPECT_EQ(mode_of(data), fs::perms::owner_all);
        for (const fs::path& tree : {data, relocated}) {
            for (const auto& entry : fs::recursive_directory_iterator(tree)) {
                struct ::stat st {};
                ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, owner) << entry.path() << " was not made by the remote user";
                EXPECT_EQ(entry.path().filename().string().find("_incremental"), std::string::npos) << entry.path();
            }
        }
        EXPECT_TRUE(fs::is_directory(data / "pg_wal"));
        EXPECT_EQ(fs::read_symlink(data / "pg_tblspc" / ts_oid), relocated);
        EXPECT_FALSE(fs::is_empty(relocated));
        EXPECT_EQ(fs::exists(data / "recovery.signal"), c.recovery);
        if (c.recovery) {
            EXPECT_EQ(mode_of(data / "recovery.signal"), static_cast<fs::perms>(0600));
            EXPECT_EQ(mode_of(data / "nxd.auto.conf"), static_cast<fs::perms>(0600));
            EXPECT_EQ(mode_of(data / "dorvane.conf"), static_cast<fs::perms>(0644));
            const std::string settings = read_file(data / "dorvane.conf");
            EXPECT_NE(settings.find("restore_command = 'dorvane restore-wal -f "), std::string::npos) << settings;
        }

        // The restore command's bare `dorvane` is found as on the remote host.
        TestServer restored = dorvane::testing::start_restored(
            std::move(root), dorvane::testing::dorvane_binary_for_postgres().parent_path());
        EXPECT_EQ(restored.psql("select count(*), count(*) filter (where payload = 'changed'), max(id) from t"),
                  c.rows);
        EXPECT_EQ(restored.psql("select count(*) from in_ts"), "500");
    }
}

TEST_F(RemoteRestoreTest, RefusalsEndWithStatusOneBeforeTheTargetIsTouched) {
    ArchivingSource source;
    source.server.psql("create table t (id int)");
    const std::string id = source.backup().identifier().text();
    TempDir root("dorvane-remote-refused-");
    dorvane::testing::chown_to_postgres(root.path());
    const fs::path data = root / "data";

    TempDir standin("dorvane-probe-standin-");
    fs::permissions(standin.path(), static_cast<fs::perms>(0755));
    std::ofstream(standin / "dorvane") << k_probe_standin;
    fs::permissions(standin / "dorvane", static_cast<fs::perms>(0755));
    auto probed = SshServer::start({.path_prefix = {standin.path()}});
    ASSERT_TRUE(probed.has_value()) << probed.error();
    const std::string probed_connection = (*probed)->user() + "@" + (*probed)->address();
    const std::vector<std::string> probed_known = {(*probed)->known_hosts_line("ed25519")};
    agent_ = std::make_unique<SshAgent>(std::vector<fs::path>{server_->authorized_key(), (*probed)->authorized_key()});

    struct Case {
        const char* what;
        std::string connection;
        std::vector<std::string> known_hosts;
        std::string message;
        std::optional<std::string> version = std::nullopt;  // the probe stand-in's answer
        bool warn = false;
    };
    const std::string secret = "Wrong-Pass:word";
    const std::string not_found =
        "Remote computer doesn't contain dorvane utility with correct version, or not accessible";
    const std::vector<Case> cases = {
        {"unknown host", connection(), {}, "is not listed in"},
        {"changed host key", connection(), {server_->foreign_known_hosts_line("ed25519")}, "differs from the one"},
        {"wrong password", server_->user() + ":" + secret + "@" + server_->address(),
         {server_->known_hosts_line("ed25519")}, "Authentication failed"},
        {"nothing listens", server_->user() + "@127.0.0.1:" + std::to_string(dorvane::testing::free_port()),
         {server_->known_hosts_line("ed25519")}, "Error while connect to remote host"},
        {"no remote program", probed_connection, probed_known, not_found},
        {"another release", probed_connection, probed_known, not_found, "dorvane-apply-inc 0.2.0"},
        {"a warning from the probe", probed_connection, probed_known,
         "Remote execution dorvane utility return error: warning: something is odd", "dorvane-apply-inc 0.1.0",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        home_.write_known_hosts(c.known_hosts);
        fs::remove(standin / "version");
        fs::remove(standin / "warn");
        if (c.version) {
            std::ofstream(standin / "version") << *c.version << "\n";
        }
        if (c.warn) {
            std::ofstream(standin / "warn") << "";
        }
        const auto r = run({"restore", "-B", source.backups().string(), "-i", id, "-D", data.string(), "-C",
                            c.connection});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Pass:word"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(data));
    }

    // A target that is not empty is refused on the remote host.
    home_.write_known_hosts({server_->known_hosts_line("ed25519")});
    fs::create_directories(data);
    std::ofstream(data / "stray") << "x";
    dorvane::testing::chown_to_postgres(data);
    const auto r = run({"restore", "-B", source.backups().string(), "-i", id, "-D", data.string(), "-C",
                        connection()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Remote directory \"" + data.string() + "\" not empty"), std::string::npos) << r.err;

    // A restore that fails after it made the remote target removes it again.
    fs::remove_all(data);
    const auto unknown = run({"restore", "-B", source.backups().string(), "-i", "NOSUCHID", "-D", data.string(), "-C",
                              connection()});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_FALSE(fs::exists(data)) << unknown.err;
}

}  // namespace
