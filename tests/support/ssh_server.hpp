// A throwaway OpenSSH server on 127.0.0.1 for the tests of remote restores, with the
// client side that talks to it: a home directory holding .ssh/known_hosts and an SSH
// agent.
//
// `SshServer::start` makes its host keys (ed25519 and ecdsa), two client keys (one
// authorised, one not) and its configuration in a temporary directory and runs
// /usr/sbin/sshd in the foreground on a free port:
//   - as root, in a private mount namespace (`unshare -m`) with a tmpfs on /run
//     holding /run/sshd, so nothing of the machine's own /run is touched, and a
//     tmpfs on `remote_root()`: the remote host's own file system, which this
//     process (and every program it runs) sees only as an empty directory. The login
//     user is `postgres`; for password logins the namespace sees a copy of
//     /etc/shadow, bind-mounted over it, in which `postgres` has a random password
//     of this run only. The machine's files and users are never changed.
//   - as any other user, with a minimal configuration and key login only (the user
//     is the current one, and no password is known).
// Remote commands find the programs of `path_prefix` first on their PATH (SetEnv).
// Where neither form can run, `start` gives the reason and the caller skips.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace dorvane::testing {

struct SshServerOptions {
    std::vector<std::filesystem::path> path_prefix;
};

class SshServer {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<SshServer>, std::string> start(SshServerOptions options = {});
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>".
    [[nodiscard]] std::string address() const;
    // The user remote logins are made as.
    [[nodiscard]] const std::string& user() const { return user_; }
    // The user's password, when password logins work (as root only).
    [[nodiscard]] const std::optional<std::string>& password() const { return password_; }
    // Private key files: one whose public key the server accepts, one it does not.
    [[nodiscard]] std::filesystem::path authorized_key() const { return dir_ / "client_authorized"; }
    [[nodiscard]] std::filesystem::path stranger_key() const { return dir_ / "client_stranger"; }
    // A known_hosts line for this server's host key of `type` ("ed25519" or "ecdsa").
    [[nodiscard]] std::string known_hosts_line(std::string_view type) const;
    // The same line for a key of that type that is not this server's.
    [[nodiscard]] std::string foreign_known_hosts_line(std::string_view type) const;
    // The server's log (for failure messages).
    [[nodiscard]] std::string log_text() const;
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

    // Where only the remote side sees a file system of its own (as root; see above),
    // writable by everyone there (mode 1777).
    [[nodiscard]] std::filesystem::path remote_root() const { return dir_ / "remote"; }
    // Runs a program on the remote side, inside the server's mount namespace (as root,
    // or as `postgres` with `as_postgres`), in "/".
    [[nodiscard]] CommandResult on_remote(const std::vector<std::string>& argv, bool as_postgres = false) const;
    // The standard output of a shell script run as root on the remote side with `args`
    // as $1...; throws when it fails.
    [[nodiscard]] std::string remote_text(const std::string& script, const std::vector<std::string>& args = {}) const;

private:
    SshServer() = default;
    [[nodiscard]] std::string known_hosts_line_of(const std::filesystem::path& public_key) const;

    TempDir dir_{"dorvane-sshd-"};
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string user_;
    std::optional<std::string> password_;
};

// The home directory of the client: HOME for the program, holding .ssh/known_hosts.
class SshClientHome {
public:
    SshClientHome();
    // Replaces known_hosts with these lines.
    void write_known_hosts(const std::vector<std::string>& lines) const;
    [[nodiscard]] std::filesystem::path known_hosts() const { return dir_ / ".ssh" / "known_hosts"; }
    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_{"dorvane-sshhome-"};
};

// An SSH agent of its own (`ssh-agent -D`), holding the given keys in that order.
class SshAgent {
public:
    explicit SshAgent(const std::vector<std::filesystem::path>& keys);
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;
    // The value for SSH_AUTH_SOCK.
    [[nodiscard]] std::filesystem::path socket() const { return dir_ / "agent.sock"; }

private:
    TempDir dir_{"dorvane-agent-"};
    pid_t pid_ = -1;
};

}  // namespace dorvane::testing
