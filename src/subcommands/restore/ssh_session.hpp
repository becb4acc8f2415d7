// The SSH session of a remote restore (libssh2): the socket, the session and the SFTP
// channel, and how they come into being. `open_session` refuses a host whose key the
// user's known_hosts does not list for the host and port (or lists with another key)
// before anything else is sent to it, then logs in by password (from the connection
// text) or with each identity of the SSH agent in turn, and opens SFTP. The handshake
// and the login are bounded by the handshake time limit, every later blocking call by
// the operation limit.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

#include "subcommands/restore/remote_restore.hpp"

namespace dorvane::subcommands::restore::remote_restore {

struct Session {
    int fd = -1;
    LIBSSH2_SESSION* ssh = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    Timeouts timeouts;
    // The remote directories whose entries this session changed (made, or a file,
    // link or directory put in or taken out), to be synced before a restore ends.
    std::set<std::filesystem::path> changed_dirs;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes SFTP, the session and the socket; a host that no longer answers holds
    // this for a few seconds at most.
    ~Session();

    // The library's last error, with what was being done: an SFTP status with its
    // code ("[SFTP(2)] no such file: ..."), or a session error ("[Session(-9)] ...").
    [[nodiscard]] Error error(std::string_view what) const;
    // Whether the last failure was the SFTP status "no such file".
    [[nodiscard]] bool no_such_file() const;
    // lstat (or stat, links followed by the remote host).
    [[nodiscard]] int stat(const std::filesystem::path& path, bool follow, LIBSSH2_SFTP_ATTRIBUTES& attrs) const;
    // Waits until the socket is ready in the directions the library waits for, or the
    // limit has passed.
    void wait_socket(std::chrono::milliseconds limit) const;
    // Notes that an entry of the directory holding `path` changed.
    void entry_changed(const std::filesystem::path& path);
};

// The text of an SFTP status code ("no such file" for 2).
[[nodiscard]] std::string_view sftp_status_text(unsigned long code);

// Connects, checks the host key, logs in and opens SFTP. `ConnectionError` when no
// address of the host accepts a TCP connection, `Ssh2Error` for every later step.
[[nodiscard]] std::expected<std::unique_ptr<Session>, Error> open_session(const ConnectionText& target,
                                                                         const Timeouts& timeouts);

}  // namespace dorvane::subcommands::restore::remote_restore
