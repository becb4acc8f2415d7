// The link of a remote restore against a real OpenSSH server on 127.0.0.1: host keys
// checked against known_hosts, password and agent logins, remote commands (their
// status, a signal, much standard error), the quoting of paths handed to `apply-inc`
// (through a stand-in `dorvane` that records its arguments, or hangs), the time limits
// of remote commands, and the SFTP operations the restore relies on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "locale.hpp"
#include "subcommands/restore/remote_connection.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::subcommands::restore::remote_restore::ErrorKind;
using dorvane::subcommands::restore::remote_restore::RemoteConnection;
using dorvane::subcommands::restore::remote_restore::Timeouts;
using dorvane::testing::EnvGuard;
using dorvane::testing::read_file;
using dorvane::testing::SshAgent;
using dorvane::testing::SshClientHome;
using dorvane::testing::SshServer;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// The stand-in `dorvane` of the remote side: answers the version probe, and for
// apply-inc writes its arguments, each ended by a NUL byte, to args.log; a path
// naming a misbehaviour makes it fail, write to standard error or kill itself.
constexpr const char* k_standin = R"(#!/bin/sh
log="$(dirname "$0")/log"
if [ "$1 $2" = "apply-inc --version" ]; then
  [ -f "$log/hang-probe" ] && { echo $$ > "$log/hung.pid"; exec sleep 317; }
  echo "dorvane-apply-inc 0.1.0"; exit 0
fi
printf '%s\0' "$@" > "$log/args.log"
case "$3" in
  *hang-me*) echo $$ > "$log/hung.pid"; exec sleep 317 ;;
  *fail-quietly*) exit 1 ;;
  *chatter*) echo "something is off" >&2; exit 0 ;;
  *kill-me*) kill -KILL $$ ;;
esac
exit 0
)";

class RemoteLinkTest : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first test of the suite. A server that cannot start is
    // not a failure here: its error is kept in skip_reason_, server_ stays null, and SetUp skips
    // each test.
    static void SetUpTestSuite() {
        (void)dorvane::locale::setup_tolmen();
        // Has to exist before the server starts, since its path goes into the server's
        // path_prefix, which is how remote commands find this `dorvane`.
        standin_ = new TempDir("dorvane-standin-");
        // The remote user may be another account than the one running the tests, so others need to
        // search the directory and to read and execute the script.
        fs::permissions(standin_->path(), static_cast<fs::perms>(0755));
        write_file(*standin_ / "dorvane", k_standin);
        fs::permissions(*standin_ / "dorvane", static_cast<fs::perms>(0755));
        fs::create_directories(*standin_ / "log");
        auto started = SshServer::start({.path_prefix = {standin_->path()}});
        if (started) {
            // release() hands the server over as a raw pointer, so from here on TearDownTestSuite
            // has to delete it.
            server_ = started->release();
            dorvane::testing::chown_to_postgres(*standin_ / "log");
        } else {
            skip_reason_ = started.error();
        }
    }
    // The server goes before the directory it was given as a path prefix. Deleting a null server_
    // does nothing, so this also works when none started; the resets let a repeated run of the
    // suite begin afresh.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete standin_;
        standin_ = nullptr;
    }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies may
        // use server_ without a null check.
        if (server_ == nullptr) {
            GTEST_SKIP() << "no SSH server here: " << skip_reason_;
        }
        // Only the ed25519 key is listed, which is enough for connect(). A test about host keys
        // replaces this file for its own cases.
        home_.write_known_hosts({server_->known_hosts_line("ed25519")});
        home_env_.emplace("HOME", home_.path().string());
        // Starts each test without an agent, so that one running in the developer's session cannot
        // decide a login. connect() replaces this guard.
        agent_env_.emplace("SSH_AUTH_SOCK", std::nullopt);
    }

    // A work directory the remote user may write in.
    [[nodiscard]] static TempDir remote_dir() {
        TempDir dir("dorvane-remote-");
        dorvane::testing::chown_to_postgres(dir.path());
        return dir;
    }

    // There is no password part in this text, so a login with it depends on the agent.
    [[nodiscard]] static std::string as_user() { return server_->user() + "@" + server_->address(); }

    // Connects through an agent holding the authorised key.
    [[nodiscard]] std::unique_ptr<RemoteConnection> connect(const Timeouts& timeouts = {}) {
        // Kept in the fixture rather than in a local variable, because the agent has to outlive
        // this call.
        agent_ = std::make_unique<SshAgent>(std::vector<fs::path>{server_->authorized_key()});
        // emplace destroys the guard set by SetUp before it builds the new one, so the two never
        // overlap.
        agent_env_.emplace("SSH_AUTH_SOCK", agent_->socket().string());
        auto link = RemoteConnection::new_(as_user(), timeouts);
        // ASSERT macros cannot be used in a function that returns a value, so a failed login is
        // recorded and null returned. Callers must check the pointer with ASSERT_TRUE before using
        // it.
        if (!link) {
            ADD_FAILURE() << errors::chain_text(link.error()) << "\n" << server_->log_text();
            return nullptr;
        }
        return std::move(*link);
    }

    static inline SshServer* server_ = nullptr;
    static inline TempDir* standin_ = nullptr;
    static inline std::string skip_reason_;
    // The order of these members matters: they are destroyed in reverse, so the agent goes first,
    // then the environment guards, and the home directory only once HOME no longer needs to name
    // it.
    SshClientHome home_;
    std::optional<EnvGuard> home_env_;
    std::optional<EnvGuard> agent_env_;
    std::unique_ptr<SshAgent> agent_;
};

// Each case builds the login text and the agent it describes, then compares the key of the error,
// an empty key meaning that the login must succeed.
TEST_F(RemoteLinkTest, LogsInByPasswordOrThroughEachAgentIdentity) {
    struct Case {
        const char* what;
        std::optional<std::string> password;
        std::optional<std::vector<fs::path>> agent_keys;  // none: no agent at all
        std::string error_key;                            // empty: the login succeeds
    };
    // In the first agent case the stranger's key comes first, so the login works only if the
    // client goes on to the next identity after a refusal. An agent with no keys, one with refused
    // keys and no agent at all must each give the error listed for it.
    const std::vector<Case> cases = {
        {"password", server_->password(), std::nullopt, ""},
        {"wrong password", std::string("not-the-Secret-42"), std::nullopt, "ssh_error"},
        {"agent, first key not authorised", std::nullopt,
         std::vector<fs::path>{server_->stranger_key(), server_->authorized_key()}, ""},
        {"agent without identities", std::nullopt, std::vector<fs::path>{}, "ssh_agent_no_identities"},
        {"agent with a stranger's key only", std::nullopt, std::vector<fs::path>{server_->stranger_key()},
         "ssh_agent_identities_refused"},
        {"no agent", std::nullopt, std::nullopt, "ssh_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a password the text would fall back to as_user() with no agent set, and the
        // success this case expects could not happen. The wrong password case still runs on such a
        // server.
        if (std::string(c.what) == "password" && !c.password) {
            continue;  // an unprivileged server has no password login
        }
        // Declared before the guard below, so at the end of each round the environment is restored
        // before the agent is destroyed.
        std::unique_ptr<SshAgent> agent;
        if (c.agent_keys) {
            agent = std::make_unique<SshAgent>(*c.agent_keys);
        }
        // An agent with an empty key list still has a socket, which keeps that case apart from the
        // one with no agent, where the guard gets nullopt.
        const EnvGuard sock("SSH_AUTH_SOCK",
                             agent ? std::optional(agent->socket().string()) : std::optional<std::string>());
        // A password goes between the user and the address, as in "user:password@address".
        const std::string text = c.password ? server_->user() + ":" + *c.password + "@" + server_->address()
                                            : as_user();
        auto link = RemoteConnection::new_(text);
        if (c.error_key.empty()) {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on a link that was made.
            EXPECT_TRUE(link.has_value()) << errors::chain_text(link.error());
            continue;
        }
        ASSERT_FALSE(link.has_value());
        EXPECT_EQ(link.error().kind(), ErrorKind::Ssh2Error);
        EXPECT_EQ(link.error().key(), c.error_key) << errors::chain_text(link.error());
        // The password was part of the login text, so no message in the error chain may repeat it.
        if (c.password) {
            EXPECT_EQ(errors::chain_text(link.error()).find(*c.password), std::string::npos);
        }
    }
}

// The agent holds the authorised key throughout, so a refused connection comes from the host key
// check and not from missing credentials.
TEST_F(RemoteLinkTest, HostKeysAreCheckedAgainstKnownHostsBeforeLoggingIn) {
    SshAgent agent({server_->authorized_key()});
    const EnvGuard sock("SSH_AUTH_SOCK", agent.socket().string());
    // "<type> <key>" of a known_hosts line of this server (or of a foreign key).
    const auto key_of = [](std::string_view type, bool foreign = false) {
        const std::string line =
            foreign ? server_->foreign_known_hosts_line(type) : server_->known_hosts_line(type);
        // Drops the host field: "host ssh-ed25519 AAAA" becomes "ssh-ed25519 AAAA", which can then
        // be put behind another host pattern or a marker. The lambda needs no capture because
        // server_ is static.
        return line.substr(line.find(' ') + 1);
    };
    // The right key, listed for port 1 instead of the server's port. It must not count as an entry
    // for this server, so the host is unknown rather than changed.
    const std::string other_port = "[127.0.0.1]:1 " + server_->known_hosts_line("ed25519").substr(
                                                          server_->known_hosts_line("ed25519").find(' ') + 1);
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> lines;  // none: no known_hosts file
        bool hash = false;                              // hash the host names (ssh-keygen -H)
        std::string error_key = {};
    };
    // With a single key type listed, the client has to settle on that type even though the server
    // offers others. The revoked pattern covers the address both plain and in its "[address]:port"
    // form, and wins over the valid entry beside it. A revoked line for `*` matches this host but
    // holds a different key, so it must not block the login.
    const std::vector<Case> cases = {
        {"ed25519 only, the server also offering ecdsa", std::vector{server_->known_hosts_line("ed25519")}},
        {"ecdsa only", std::vector{server_->known_hosts_line("ecdsa")}},
        {"hashed host name", std::vector{server_->known_hosts_line("ed25519")}, true},
        {"a marker line before the entry",
         std::vector<std::string>{"@cert-authority *.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI",
                                  server_->known_hosts_line("ed25519")}},
        {"changed key", std::vector{server_->foreign_known_hosts_line("ed25519")}, false, "host_key_changed"},
        {"listed, and revoked by a pattern",
         std::vector<std::string>{server_->known_hosts_line("ed25519"),
                                  "@revoked 127.0.0.*,[127.0.0.1]:* " + key_of("ed25519")},
         false, "host_key_revoked"},
        {"listed, another key revoked",
         std::vector<std::string>{server_->known_hosts_line("ed25519"),
                                  "@revoked * " + key_of("ed25519", true)}},
        {"listed for another port only", std::vector{other_port}, false, "host_key_unknown"},
        {"empty file", std::vector<std::string>{}, false, "host_key_unknown"},
        {"no file", std::nullopt, false, "known_hosts_unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp and the previous round left a file behind. Without this, the case with no
        // known_hosts file would still find the server's key and log in.
        fs::remove(home_.known_hosts());
        if (c.lines) {
            home_.write_known_hosts(*c.lines);
        }
        if (c.hash) {
            // ssh-keygen -H rewrites the file in place with hashed host names. The check after it
            // makes sure the plain address is gone, so a match can come only from comparing
            // hashes.
            ASSERT_TRUE(dorvane::testing::run_command({"ssh-keygen", "-H", "-f", home_.known_hosts().string()}).ok());
            ASSERT_EQ(read_file(home_.known_hosts()).find("127.0.0.1"), std::string::npos);
        }
        // The server's log covers the whole suite. Remembering its length lets the checks below
        // look only at what this attempt added.
        const std::string before = server_->log_text();
        auto link = RemoteConnection::new_(as_user());
        if (c.error_key.empty()) {
            EXPECT_TRUE(link.has_value()) << errors::chain_text(link.error());
            continue;
        }
        ASSERT_FALSE(link.has_value());
        EXPECT_EQ(link.error().key(), c.error_key) << errors::chain_text(link.error());
        // Refused before any authentication: the server saw no login attempt.
        const std::string during = server_->log_text().substr(before.size());
        EXPECT_EQ(during.find("Accepted"), std::string::npos) << during;
        EXPECT_EQ(during.find("publickey"), std::string::npos) << during;
    }
}

TEST_F(RemoteLinkTest, AHostThatNeverAnswersEndsTheHandshakeInTime) {
    // A listener that takes the TCP connection and never says a word.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zero initialisation, so bind picks a free one and getsockname
    // below reads it back into addr, in network byte order.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // accept is not called: the kernel completes the TCP connection from the listen queue. The
    // connect therefore succeeds, and the waiting happens in the SSH handshake, which is what the
    // limit covers.
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    dorvane::subcommands::restore::remote_restore::Timeouts timeouts;
    timeouts.handshake = std::chrono::milliseconds(500);
    auto link = RemoteConnection::new_("u@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), timeouts);
    ::close(fd);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().kind(), ErrorKind::Ssh2Error) << errors::chain_text(link.error());
}

TEST_F(RemoteLinkTest, CommandsReportStatusSignalsAndMuchStandardError) {
    auto link = connect();
    ASSERT_TRUE(link);

    auto three = link->exec("exit 3");
    ASSERT_TRUE(three.has_value()) << errors::chain_text(three.error());
    // A non-zero status is a normal result for exec, not an error; judging it is left to the
    // caller.
    EXPECT_EQ(three->exit_status, 3);
    EXPECT_EQ(three->out, "");
    EXPECT_EQ(three->err, "");

    auto killed = link->exec("kill -KILL $$");
    // `$$` is the remote shell itself, so the command ends by a signal and has no exit status to
    // return. That is an error, and the signal's name comes without the SIG prefix.
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().key(), "remote_command_signal");
    EXPECT_EQ(killed.error().arg("signal"), "KILL");

    // Four MiB on standard error while standard output stays quiet until the end.
    auto loud = link->exec("head -c 4194304 /dev/zero | tr '\\0' e >&2; echo done");
    // 4 * 1024 * 1024 = 4194304 bytes. A client that read standard output to its end first would
    // leave the command blocked once the channel's window was full, since `done` is written only
    // after all of standard error. Both streams have to be drained together.
    ASSERT_TRUE(loud.has_value()) << errors::chain_text(loud.error());
    EXPECT_EQ(loud->exit_status, 0);
    EXPECT_EQ(loud->out, "done\n");
    EXPECT_EQ(loud->err.size(), 4194304U);

    // The parentheses matter: exit 5 ends only the subshell, so the outer shell lives on to report
    // the status. That report must not show up in `out`.
    auto checked = link->exec_checked("echo out; (exit 5)");
    ASSERT_TRUE(checked.has_value()) << errors::chain_text(checked.error());
    EXPECT_EQ(checked->exit_status, 5);
    EXPECT_EQ(checked->out, "out\n");
    // A command that ends its shell cannot report, and that is no success.
    auto unreported = link->exec_checked("echo out; exit 0");
    // Even exit 0 gives an error here, as a missing report cannot be told from a command that was
    // cut short.
    ASSERT_FALSE(unreported.has_value());
    EXPECT_EQ(unreported.error().key(), "remote_command_no_status");
}

TEST_F(RemoteLinkTest, AHangingRemoteProgramIsEndedAtItsLimitOnBothSides) {
    // The version probe is part of logging in and gets the handshake limit; applying
    // an increment gets the operation limit. Each is far from the other here, and the
    // handshake limit leaves a loaded machine (or a sanitized build) time to log in.
    Timeouts timeouts;
    timeouts.handshake = std::chrono::seconds(5);
    timeouts.operation = std::chrono::seconds(9);
    auto link = connect(timeouts);
    ASSERT_TRUE(link);
    const fs::path log = *standin_ / "log";
    const fs::path pid_file = log / "hung.pid";
    // `run` makes the call that hangs and returns its error; `limit` is the time it should be
    // given, and `command` the exact text the error must name.
    struct Case {
        const char* what;
        std::chrono::seconds limit;
        std::string command;
        std::function<errors::Error<ErrorKind>()> run;
    };
    const std::vector<Case> cases = {
        {"version probe", std::chrono::seconds(5), "dorvane apply-inc --version",
         [&] {
             // Written only after connect() has returned, because logging in runs the same probe
             // and would hang as well.
             write_file(log / "hang-probe", "");
             auto probed = link->probe_program();
             // Removed at once, since the directory is shared and a file left here would make the
             // probe of later logins hang.
             fs::remove(log / "hang-probe");
             EXPECT_FALSE(probed.has_value());
             // The lambda has to return an error even if the probe succeeds. This placeholder only
             // fills that place; the check above has already recorded the failure.
             return probed ? errors::Error<ErrorKind>(ErrorKind::Ssh2Error, errors::Message::text("none"))
                           : probed.error();
         }},
        {"apply-inc", std::chrono::seconds(9), "dorvane apply-inc -i '/tmp/hang-me/1_incremental'",
         [&] {
             auto applied = link->apply_incremental_file("/tmp/hang-me/1_incremental");
             EXPECT_FALSE(applied.has_value());
             return applied ? errors::Error<ErrorKind>(ErrorKind::Ssh2Error, errors::Message::text("none"))
                            : applied.error();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise the process number left by the previous case could be read below, and that
        // long-ended process would pass for this one.
        fs::remove(pid_file);
        const auto started = std::chrono::steady_clock::now();
        const auto error = c.run();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error.key(), "remote_command_timeout") << errors::chain_text(error);
        EXPECT_EQ(error.arg("command"), c.command);
        // The call must last at least its own limit: apply-inc stopped at the handshake's 5
        // seconds would fall short of 9. The 12 seconds allowed on top cover ending the remote
        // program on a slow machine, so the bounds are 5 to 17 and 9 to 21 seconds.
        EXPECT_GE(took, c.limit);
        EXPECT_LT(took, c.limit + std::chrono::seconds(12));
        // The remote program is not left running.
        const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
        EXPECT_TRUE(dorvane::testing::wait_until([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10),
                                                 std::chrono::milliseconds(50)))
            << "the remote program " << pid << " still runs";
    }
    // The link serves on.
    auto after = link->exec("exit 3");
    // The same connection has now been through two timeouts, and a new command still has to get
    // its own status back.
    ASSERT_TRUE(after.has_value()) << errors::chain_text(after.error());
    EXPECT_EQ(after->exit_status, 3);
}

TEST_F(RemoteLinkTest, PathsReachApplyIncUnchangedAndRunNothingElse) {
    auto link = connect();
    ASSERT_TRUE(link);
    const TempDir work = remote_dir();
    // The directory is writable for the remote user, so a `touch` hidden in a path would succeed
    // if a shell ran it. That makes the marker's absence meaningful.
    const fs::path marker = work / "pwned";
    const std::string m = marker.string();
    const fs::path log = *standin_ / "log" / "args.log";
    // These paths try a space, command substitution in both forms, a semicolon, a variable, a
    // backslash and both kinds of quote. The last begins by closing a single quote, which would
    // free the `touch` if quotes were not escaped. They all end in _incremental, as other names do
    // not start the program.
    const std::vector<std::string> paths = {
        work.path().string() + "/data dir/base/1/16384_incremental",
        "/tmp/it's here/16384_incremental",
        "/tmp/$(touch " + m + ")/16384_incremental",
        "/tmp/`touch " + m + "`/16384_incremental",
        "/tmp/a; touch " + m + "; b/16384_incremental",
        "/tmp/\"quoted\" \\ back'slash'/$HOME/16384_incremental",
        "/tmp/'; touch " + m + "; echo '/16384_incremental",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        fs::remove(log);
        auto applied = link->apply_incremental_file(path);
        ASSERT_TRUE(applied.has_value()) << errors::chain_text(applied.error());
        // The NUL bytes are added as single characters, because a string literal would be cut at
        // the first one. Comparing the whole file shows that the path arrived as one argument,
        // byte for byte, with nothing after it.
        EXPECT_EQ(read_file(log), std::string("apply-inc") + '\0' + "-i" + '\0' + path + '\0');
        EXPECT_FALSE(fs::exists(marker));
    }

    // Any other file runs nothing.
    fs::remove(log);
    // A name without the _incremental ending counts as success without starting the program, so
    // args.log does not come back.
    ASSERT_TRUE(link->apply_incremental_file("/tmp/16384").has_value());
    EXPECT_FALSE(fs::exists(log));

    struct Failure {
        const char* path;
        std::string error_key;
        std::string text;
    };
    const std::vector<Failure> failures = {
        {"/tmp/fail-quietly/1_incremental", "remote_dorvane_exec_error", ""},
        {"/tmp/chatter/1_incremental", "remote_dorvane_exec_error", "something is off\n"},
        {"/tmp/kill-me/1_incremental", "remote_dorvane_exec_error", "Killed"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.path);
        auto applied = link->apply_incremental_file(f.path);
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error().key(), f.error_key) << errors::chain_text(applied.error());
        if (f.text.empty()) {
            EXPECT_EQ(applied.error().arg("text"), "");
        } else {
            // Only part of the text is compared, as a shell may put its own words around the
            // message.
            EXPECT_NE(applied.error().arg("text").find(f.text), std::string::npos) << applied.error().arg("text");
        }
    }
}

TEST_F(RemoteLinkTest, FileOperationsOverSftp) {
    auto link = connect();
    ASSERT_TRUE(link);
    const TempDir work = remote_dir();
    const TempDir local("dorvane-local-");
    const fs::path root = work.path();
    // Created under the postgres account. The word after the script becomes `$0` and the root
    // directory `$1`, so the path needs no quoting inside the script. loop1 and loop2 point at
    // each other and can never be resolved.
    ASSERT_TRUE(dorvane::testing::run_as_postgres(
                    {"sh", "-c",
                     "cd \"$1\" && mkdir real && : > file && ln -s real rel && ln -s \"$1/real\" abs && "
                     "ln -s missing dangling && ln -s loop1 loop2 && ln -s loop2 loop1",
                     "sh", root.string()})
                    .ok());

    // What a path is, links resolved on the remote host (a relative link against its
    // own directory, not the SFTP start directory).
    EXPECT_EQ(link->check_dir(root / "none"), false);
    EXPECT_EQ(link->check_dir(root / "real"), true);
    EXPECT_EQ(link->check_dir(root / "rel"), true);
    EXPECT_EQ(link->check_dir(root / "abs"), true);
    EXPECT_EQ(link->check_dir(root / "file").error().kind(), ErrorKind::RemotePathNotDir);
    // A link whose target is missing, or which leads back to itself, is an error and not `false`:
    // the name is taken, so the caller must not treat the path as free.
    EXPECT_EQ(link->check_dir(root / "dangling").error().kind(), ErrorKind::Ssh2Error);
    EXPECT_EQ(link->check_dir(root / "loop1").error().kind(), ErrorKind::Ssh2Error);
    EXPECT_EQ(link->check_file(root / "file"), true);
    EXPECT_EQ(link->check_file(root / "real").error().kind(), ErrorKind::RemotePathNotFile);
    EXPECT_EQ(link->check_dir_empty(root / "real"), true);
    EXPECT_EQ(link->check_dir_empty(root), false);

    // Directories: made nearest the root first, never below a file.
    auto below_file = link->create_path(root / "file" / "a" / "b", 0700);
    // The error has to name `file`, the level that blocks the path, and not the directories `a` or
    // `b` that were to be made below it.
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().kind(), ErrorKind::RemotePathNotDir);
    EXPECT_EQ(below_file.error().arg("path"), (root / "file").string());
    ASSERT_TRUE(link->create_path(root / "x" / "y" / "z", 0700).has_value());
    for (const fs::path& made : {root / "x", root / "x" / "y", root / "x" / "y" / "z"}) {
        // Every level made gets the mode, not just the last. The mask keeps the nine permission
        // bits and leaves out set-ID and sticky bits.
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }

    // Files: sent with their mode and synced; a directory is no file to send.
    write_file(local / "empty", "");
    std::string big(600000, 'q');
    // One different byte in 600000 equal ones: if the block holding it were written at the wrong
    // offset, the size would still match but the content would not.
    big[123456] = 'Z';
    write_file(local / "big", big);
    EXPECT_EQ(link->send(local.path(), root / "dir", 0600, false).error().kind(), ErrorKind::MissingLocalFile);
    EXPECT_EQ(link->send(local / "empty", root / "empty", 0600, false), 0U);
    // Neither `new` nor `parent` exists yet, so send has to make them before it can write the
    // file. It returns the number of bytes sent.
    EXPECT_EQ(link->send(local / "big", root / "new" / "parent" / "big", 0640, true), big.size());
    EXPECT_EQ(read_file(root / "new" / "parent" / "big"), big);
    EXPECT_EQ(fs::status(root / "new" / "parent" / "big").permissions() & fs::perms::all,
              static_cast<fs::perms>(0640));
    // Directories made on the way get 0700 and not the file's 0640, which would leave the owner
    // unable to enter them.
    EXPECT_EQ(fs::status(root / "new").permissions() & fs::perms::all, fs::perms::owner_all);
    // A bare file name has no parent directory and is refused, rather than landing in the SFTP
    // start directory.
    EXPECT_EQ(link->send(local / "big", "big", 0600, true).error().kind(),
              ErrorKind::DestinationPathMustContainFolder);
    // A send that cannot write leaves nothing behind.
    EXPECT_FALSE(link->send(local / "big", "/proc/no-such-dir/big", 0600, false).has_value());

    // Back again, and a link forced into place over a whole tree.
    EXPECT_EQ(link->recv(root / "new" / "parent" / "big", local / "fetched"), big.size());
    EXPECT_EQ(read_file(local / "fetched"), big);
    // `x` still holds the y/z tree made above, which has to be removed before the link can take
    // its name. The target is the first argument and the link the second.
    auto forced = link->symlink_force(root / "real", root / "x");
    ASSERT_TRUE(forced.has_value()) << errors::chain_text(forced.error());
    EXPECT_EQ(fs::read_symlink(root / "x"), root / "real");
    // This directory was made by a send over the same link. The sync below must succeed although
    // it is gone by then.
    ASSERT_TRUE(link->remove_dir_all(root / "new").has_value());
    EXPECT_FALSE(fs::exists(root / "new"));

    // What was written is synced on the remote host: every directory the link changed,
    // the target and its parent, each opened there; a target that is not there fails.
    ASSERT_TRUE(link->sync_written(root / "real").has_value());
    // `gone` was never created. The call must fail, and the error chain must contain the path so
    // that the user can tell what was not synced.
    const auto missing = link->sync_written(root / "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(errors::chain_text(missing.error()).find((root / "gone").string()), std::string::npos)
        << errors::chain_text(missing.error());
}

}  // namespace
