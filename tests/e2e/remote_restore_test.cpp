// `restore --connection` end to end, onto a host that is really another machine: the
// OpenSSH server on 127.0.0.1 runs in a mount namespace of its own, and every target
// lies on a file system only that namespace sees (tests/support/ssh_server.*), so no
// path of a restored directory exists on this side. Its user (`postgres`, as root)
// runs the built program as the remote `dorvane`. A plain, a compressed and an
// incremental chain (plain and compressed increments) are restored remotely, a server
// is started on each on the remote side, with a PATH that does not hold the program,
// and must hold the source's rows. No local temporary file may stay behind. Refusals
// end with status 1 before the target is touched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/poll.hpp"
#include "support/hold_point.hpp"
#include "support/cluster_forms.hpp"
#include "support/remote_cluster.hpp"
#include "support/restored_cluster.hpp"
#include "support/run_dorvane.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::testing::ArchivingSource;
using dorvane::testing::CommandResult;
using dorvane::testing::RemoteCluster;
using dorvane::testing::SshAgent;
using dorvane::testing::SshClientHome;
using dorvane::testing::SshServer;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

// A stand-in for the remote program that answers the version probe with the text in
// "version" beside it, is not found (status 127) while that file is missing, and never
// answers while "hang" is there.
constexpr const char* k_probe_standin = R"(#!/bin/sh
[ -f "$(dirname "$0")/hang" ] && exec sleep 317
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
            GTEST_SKIP() << "another host's file system and the restored servers need root";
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

    // A fresh directory of the remote user on the remote host's own file system.
    [[nodiscard]] static fs::path remote_dir(const SshServer& host, const std::string& name) {
        const fs::path dir = host.remote_root() / name;
        (void)host.remote_text("install -d -o postgres -g postgres \"$1\"", {dir.string()});
        return dir;
    }
    // The standard output of a shell script run on the remote host.
    [[nodiscard]] static std::string remote(const std::string& script, const std::vector<std::string>& args) {
        return server_->remote_text(script, args);
    }
    [[nodiscard]] static bool exists_remotely(const SshServer& host, const fs::path& path) {
        return host.on_remote({"test", "-e", path.string()}).ok();
    }

    // Stops a run started in the background with SIGTERM and waits for its end, which
    // must be status 1; its standard error.
    static std::string stop_with_sigterm(pid_t pid, const fs::path& err_path) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream in(err_path);
        std::stringstream err;
        err << in.rdbuf();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err.str();
        return err.str();
    }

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
    // A tablespace, relocated by every restore into a directory of the remote host.
    const fs::path location = s.root() / "tablespace";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    s.psql("create tablespace ts location '" + location.string() + "'");
    s.psql("create table in_ts tablespace ts as select g from generate_series(1, 500) g");
    const std::string ts_oid = s.psql("select oid from pg_tablespace where spcname = 'ts'");
    const Backup plain = source.backup();
    // This one of a server set up without the line that reads nxd.auto.conf.
    const std::string include_line = "include_if_exists = 'nxd.auto.conf'";
    source.server.remove_conf_line(include_line);
    const Backup packed = source.backup({"-c"});
    source.server.append_conf({include_line});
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
        bool reads_auto_conf = true;
    };
    const std::vector<Case> cases = {
        {"plain full backup", plain, "3000|0|3000", true},
        {"compressed full backup", packed, "3000|0|3000", true, false},
        {"incremental chain on a plain backup", plain_inc, all_rows, false},
        {"incremental chain on a compressed backup", packed_inc, all_rows, false},
    };
    const std::string program = dorvane::testing::dorvane_binary_for_postgres().string();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = remote_dir(*server_, "restored-" + std::to_string(n++));
        const fs::path data = root / "data";
        const fs::path relocated = root / "ts";
        const auto r = run({"restore", "-B", source.backups().string(), "-i", c.backup.identifier().text(), "-D",
                            data.string(), "-C", connection(), "-j", "4", "-T",
                            location.string() + "=" + relocated.string()});
        ASSERT_TRUE(r.ok()) << r.err << "\n" << server_->log_text();

        // Nothing of it is on this host: the target lies on the remote file system only.
        EXPECT_FALSE(fs::exists(data));
        EXPECT_FALSE(fs::exists(relocated));
        EXPECT_TRUE(fs::is_empty(temp_.path())) << "a local temporary file stayed";
        EXPECT_EQ(remote("stat -c %a \"$1\"", {data.string()}), "700\n");
        // Everything was made by the remote user, and no increment file stayed.
        EXPECT_EQ(remote("find \"$1\" \"$2\" ! -user postgres -o -name '*_incremental'",
                         {data.string(), relocated.string()}),
                  "");
        EXPECT_EQ(remote("test -d \"$1/pg_wal\" && readlink \"$1/pg_tblspc/$2\"", {data.string(), ts_oid}),
                  relocated.string() + "\n");
        EXPECT_NE(remote("ls \"$1\"", {relocated.string()}), "");
        EXPECT_EQ(remote("test -e \"$1/recovery.signal\" && echo yes || echo no", {data.string()}),
                  c.recovery ? "yes\n" : "no\n");
        // A copy that does not read nxd.auto.conf is given the line on the remote host,
        // named by its remote path, and recovers below like the others.
        const std::string warning =
            fmt::format("\"{}\" did not include nxd.auto.conf", (data / "postgresql.conf").string());
        EXPECT_EQ(r.err.find(warning) != std::string::npos, !c.reads_auto_conf) << r.err;
        if (!c.reads_auto_conf) {
            EXPECT_NE(r.err.find("This line is added at its end: " + include_line), std::string::npos) << r.err;
            EXPECT_EQ(remote("tail -n 1 \"$1/postgresql.conf\"", {data.string()}), include_line + "\n");
        }
        if (c.recovery) {
            // The copy is private on the remote host too: the restore command's settings
            // included.
            EXPECT_EQ(remote("cd \"$1\" && stat -c '%n %a' . recovery.signal nxd.auto.conf dorvane.conf",
                             {data.string()}),
                      ". 700\nrecovery.signal 600\nnxd.auto.conf 600\ndorvane.conf 600\n");
            // The program is named by the path the remote host found it at.
            const std::string settings = remote("cat \"$1/dorvane.conf\"", {data.string()});
            EXPECT_NE(settings.find("restore_command = '''" + program + "'' restore-wal -f "), std::string::npos)
                << settings;
        }

        // A server on the remote side, whose PATH does not hold the program: it finds
        // the program all the same and fetches the archived WAL it needs.
        const RemoteCluster restored = RemoteCluster::start(*server_, data);
        EXPECT_EQ(restored.psql("select count(*), count(*) filter (where payload = 'changed'), max(id) from t"),
                  c.rows);
        EXPECT_EQ(restored.psql("select count(*) from in_ts"), "500");
        if (c.recovery) {
            EXPECT_NE(restored.log_text().find("restored log file"), std::string::npos) << restored.log_text();
        }
    }
}

// Tablespaces of every shape restored remotely: one at a path with "=" in it and longer
// than a tar header holds, relocated with `-T old\=...=new` (streamed, plain and
// compressed: the server's tablespace map the backups carry is not left in the copy),
// and, beside it, an in-place one (direct, plain and compressed), which comes back as
// the directory pg_tblspc/<oid>.
TEST_F(RemoteRestoreTest, TablespacesOfEveryShapeComeBackOnTheRemoteHost) {
    ArchivingSource source;
    const TestServer& s = source.server;
    s.psql("create table t (id int); insert into t select generate_series(1, 1000)");
    const fs::path location = s.root() / std::string(60, 'l') / "with=sign" / std::string(40, 'p');
    ASSERT_GT(location.native().size(), 99u);
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(s.root() / std::string(60, 'l'));
    s.psql("create tablespace ts location '" + location.string() + "'");
    s.psql("create table in_ts tablespace ts as select g from generate_series(1, 500) g");
    std::vector<std::pair<std::string, Backup>> backups;
    for (const char* form : {"", "-c"}) {
        const auto made = dorvane::testing::stream_backup(
            s, source.backups(), *form == '\0' ? std::vector<std::string>{} : std::vector<std::string>{form});
        ASSERT_TRUE(made.ok()) << made.err;
        backups.emplace_back(std::string("streamed ") + form, dorvane::testing::newest_backup(source.backups()));
    }
    s.psql("alter system set allow_in_place_tablespaces = on");
    s.psql("select pg_reload_conf()");
    s.psql("create tablespace here location ''");
    s.psql("create table in_here tablespace here as select g from generate_series(1, 300) g");
    const std::string here = s.psql("select oid from pg_tablespace where spcname = 'here'");
    backups.emplace_back("direct", source.backup());
    backups.emplace_back("direct -c", source.backup({"-c"}));

    int n = 0;
    for (const auto& [name, backup] : backups) {
        SCOPED_TRACE(name);
        const bool in_place = name.starts_with("direct");
        const fs::path root = remote_dir(*server_, "shapes-" + std::to_string(n++));
        const fs::path data = root / "data";
        const fs::path relocated = root / "moved=ts";
        const auto r = run({"restore", "-B", source.backups().string(), "-i", backup.identifier().text(), "-D",
                            data.string(), "-C", connection(), "--immediate", "--action", "promote", "-T",
                            dorvane::testing::mapping_path(location) + "=" + dorvane::testing::mapping_path(relocated)});
        ASSERT_TRUE(r.ok()) << r.err << "\n" << server_->log_text();
        EXPECT_EQ(remote("test -e \"$1/tablespace_map\" && echo map || echo none", {data.string()}), "none\n");
        if (in_place) {
            EXPECT_EQ(remote("test -d \"$1/pg_tblspc/$2\" && test ! -L \"$1/pg_tblspc/$2\" && echo dir",
                             {data.string(), here}),
                      "dir\n");
        }

        const RemoteCluster restored = RemoteCluster::start(*server_, data);
        EXPECT_EQ(restored.psql("select count(*) from t"), "1000");
        EXPECT_EQ(restored.psql("select count(*) from in_ts"), "500");
        if (in_place) {
            EXPECT_EQ(restored.psql("select count(*) from in_here"), "300");
        }
    }
}

TEST_F(RemoteRestoreTest, CompressedBackupsAreStagedLocallyAndNamedByTheirRemotePaths) {
    ArchivingSource source;
    // A table of some 400 KiB: larger than the small file systems below.
    source.server.psql("create table t (id int, payload text); "
                       "insert into t select g, repeat('x', 100) from generate_series(1, 3000) g");
    const Backup packed = source.backup({"-c"});
    const std::vector<std::string> restore = {"restore", "-B", source.backups().string(), "-i",
                                              packed.identifier().text(), "-C", connection(), "-D"};

    // A local temporary file system too small for the largest file: refused before
    // anything is sent.
    {
        const fs::path data = remote_dir(*server_, "small-local-tmp") / "data";
        std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                         "mount -t tmpfs -o size=64k tmpfs \"$1\" && shift && exec \"$@\"", "sh",
                                         temp_.path().string(), "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "LANG=C",
                                         "HOME=" + home_.path().string(), "SSH_AUTH_SOCK=" + agent_->socket().string(),
                                         "TMPDIR=" + temp_.path().string(), DORVANE_BINARY};
        argv.insert(argv.end(), restore.begin(), restore.end());
        argv.push_back(data.string());
        const auto r = dorvane::testing::run_command(argv);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("The local temporary directory \"" + temp_.path().string() + "\" has "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("point TMPDIR to a larger file system"), std::string::npos) << r.err;
        EXPECT_FALSE(exists_remotely(*server_, data)) << "the target made for the restore stayed";
    }

    // A remote file system that fills up: the message names the remote path, never
    // the local staging copy, and the staging directory is gone.
    {
        const fs::path small = server_->remote_root() / "small-remote";
        (void)remote("mkdir \"$1\" && mount -t tmpfs -o size=256k tmpfs \"$1\" && chown postgres \"$1\"",
                     {small.string()});
        const fs::path data = small / "data";
        std::vector<std::string> args = restore;
        args.push_back(data.string());
        const auto r = run(args);
        (void)remote("umount \"$1\"", {small.string()});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("\"" + data.string() + "/"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(temp_.path().string()), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("dorvane-unpack"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(temp_.path())) << "the local staging directory stayed";
    }
}

// A remote restore of a compressed backup stopped by SIGTERM while it stages an
// archive: the local staging directory is gone, and so is the target it was filling on
// the remote host.
TEST_F(RemoteRestoreTest, StoppedRestoreLeavesNoStagingAndNoRemoteTarget) {
    ArchivingSource source;
    source.server.psql("create table t (id int, payload text); "
                       "insert into t select g, repeat(md5(g::text), 8) from generate_series(1, 200000) g");
    const Backup packed = source.backup({"-c"});
    const fs::path data = remote_dir(*server_, "stopped") / "data";
    const fs::path err_path = home_.path() / "stderr";

    const pid_t pid = dorvane::testing::start_dorvane(
        {"restore", "-B", source.backups().string(), "-i", packed.identifier().text(), "-C", connection(), "-D",
         data.string()},
        err_path,
        {"HOME=" + home_.path().string(), "SSH_AUTH_SOCK=" + agent_->socket().string(),
         "TMPDIR=" + temp_.path().string()});
    const auto staging = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(temp_.path(), ec)) {
            if (entry.path().filename().string().starts_with("dorvane-unpack-")) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(dorvane::testing::wait_until(staging, std::chrono::minutes(1), std::chrono::milliseconds(1)));
    const std::string err = stop_with_sigterm(pid, err_path);
    EXPECT_NE(err.find("][ERROR] The restore command was interrupted by SIGTERM; what it had written was "
                       "removed: \"" + data.string() + "\""),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_empty(temp_.path())) << "the local staging directory stayed";
    EXPECT_FALSE(exists_remotely(*server_, data)) << "the target made for the restore stayed";
}

// A remote restore stopped once it made its target and the parents on the way there:
// none of them stays on the remote host, and the directory above them does. Stopped
// after it noted the target and before it made it, while another process made it and
// wrote into it, it leaves that directory alone.
TEST_F(RemoteRestoreTest, StoppedRestoreTakesBackOnlyWhatItMadeOnTheRemoteHost) {
    ArchivingSource source;
    source.server.psql("create table t (id int)");
    const Backup plain = source.backup();
    for (const std::string point : {"target_noted", "target_made", "target_claimed"}) {
        SCOPED_TRACE(point);
        const fs::path root = remote_dir(*server_, "parents-" + point);
        const fs::path data = root / "made" / "on the way" / "data";
        const fs::path err_path = home_.path() / ("stderr-" + point);
        dorvane::testing::HoldPoint held(home_.path(), point);

        const pid_t pid = dorvane::testing::start_dorvane(
            {"restore", "-B", source.backups().string(), "-i", plain.identifier().text(), "-C", connection(), "-D",
             data.string()},
            err_path,
            {"HOME=" + home_.path().string(), "SSH_AUTH_SOCK=" + agent_->socket().string(),
             "TMPDIR=" + temp_.path().string(), held.env()});
        EXPECT_TRUE(held.reached());
        const bool theirs = point == "target_noted";
        EXPECT_EQ(exists_remotely(*server_, data), !theirs);
        if (theirs) {
            (void)remote("mkdir -p \"$1\" && echo theirs > \"$1/theirs\"", {data.string()});
        }
        const std::string err = stop_with_sigterm(pid, err_path);
        EXPECT_NE(err.find("][ERROR] The restore command was interrupted by SIGTERM"), std::string::npos) << err;
        EXPECT_EQ(exists_remotely(*server_, data / "theirs"), theirs) << err;
        EXPECT_EQ(exists_remotely(*server_, root / "made"), theirs) << err;
        EXPECT_TRUE(exists_remotely(*server_, root));
    }
}

TEST_F(RemoteRestoreTest, RefusalsEndWithStatusOneBeforeTheTargetIsTouched) {
    ArchivingSource source;
    source.server.psql("create table t (id int)");
    const std::string id = source.backup().identifier().text();

    TempDir standin("dorvane-probe-standin-");
    fs::permissions(standin.path(), static_cast<fs::perms>(0755));
    std::ofstream(standin / "dorvane") << k_probe_standin;
    fs::permissions(standin / "dorvane", static_cast<fs::perms>(0755));
    auto probed = SshServer::start({.path_prefix = {standin.path()}});
    ASSERT_TRUE(probed.has_value()) << probed.error();
    const SshServer& other = **probed;
    const std::string probed_connection = other.user() + "@" + other.address();
    const std::vector<std::string> probed_known = {other.known_hosts_line("ed25519")};
    agent_ = std::make_unique<SshAgent>(std::vector<fs::path>{server_->authorized_key(), other.authorized_key()});
    const fs::path data = remote_dir(*server_, "refused") / "data";

    struct Case {
        const char* what;
        std::string connection;
        std::vector<std::string> known_hosts;
        std::string message;
        std::optional<std::string> version = std::nullopt;  // the probe stand-in's answer
        bool warn = false;
        bool hang = false;
    };
    const std::string secret = "Wrong-Pass:word";
    const std::string not_found =
        "The remote host has no dorvane: \"dorvane apply-inc --version\" was not found on the PATH of the remote "
        "login (exit status 127); install dorvane 0.1.0 there";
    const std::string other_release =
        "The remote host runs \"dorvane-apply-inc 0.2.0\", but this restore needs dorvane 0.1.0 (the same major "
        "and minor release)";
    const std::vector<Case> cases = {
        {"unknown host", connection(), {}, "is not listed in"},
        {"changed host key", connection(), {server_->foreign_known_hosts_line("ed25519")}, "differs from the one"},
        {"wrong password", server_->user() + ":" + secret + "@" + server_->address(),
         {server_->known_hosts_line("ed25519")}, "Authentication failed"},
        {"nothing listens", server_->user() + "@127.0.0.1:" + std::to_string(dorvane::testing::free_port()),
         {server_->known_hosts_line("ed25519")}, "Error while connecting to the remote host"},
        {"no remote program", probed_connection, probed_known, not_found},
        {"another release", probed_connection, probed_known, other_release, "dorvane-apply-inc 0.2.0"},
        {"a warning from the probe", probed_connection, probed_known,
         "The remote dorvane utility reported an error: warning: something is odd", "dorvane-apply-inc 0.1.0",
         true},
        // Stopped within the login's time limit, with the command named.
        {"a probe that never answers", probed_connection, probed_known,
         "The remote command \"dorvane apply-inc --version\" did not finish within 30 s", "dorvane-apply-inc 0.1.0",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        home_.write_known_hosts(c.known_hosts);
        fs::remove(standin / "version");
        fs::remove(standin / "warn");
        fs::remove(standin / "hang");
        if (c.hang) {
            std::ofstream(standin / "hang") << "";
        }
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
        EXPECT_FALSE(exists_remotely(*server_, data));
        EXPECT_FALSE(exists_remotely(other, data));
        EXPECT_FALSE(fs::exists(data));
    }

    // A target that is not empty is refused on the remote host, though the same path
    // here is missing.
    home_.write_known_hosts({server_->known_hosts_line("ed25519")});
    (void)remote("install -d -o postgres \"$1\" && echo x > \"$1/stray\"", {data.string()});
    ASSERT_FALSE(fs::exists(data));
    const auto r = run({"restore", "-B", source.backups().string(), "-i", id, "-D", data.string(), "-C",
                        connection()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Remote directory \"" + data.string() + "\" not empty"), std::string::npos) << r.err;
    EXPECT_EQ(remote("ls \"$1\"", {data.string()}), "stray\n");

    // A restore that fails after it made the remote target removes it again.
    (void)remote("rm -r \"$1\"", {data.string()});
    const auto unknown = run({"restore", "-B", source.backups().string(), "-i", "NOSUCHID", "-D", data.string(), "-C",
                              connection()});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_FALSE(exists_remotely(*server_, data)) << unknown.err;
}

}  // namespace
