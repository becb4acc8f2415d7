// The link to the host that receives a remote restore: one SSH connection (libssh2)
// over one TCP connection with one SFTP channel on it.
//
// The server's host key must be listed for the host and port in the user's
// ~/.ssh/known_hosts before anything else is sent to it; keys are never added.
// Authentication is by password (from the connection text) or by the identities of
// the SSH agent, each tried in turn. Connecting and the handshake are bounded in time
// and the TCP connection carries keep-alives, so a dead host ends the restore with an
// error instead of a wait without end.
//
// Every file sent is synced on the remote host before `send` returns; a failed send
// removes the partial remote file where it can. Remote commands are built from
// single-quoted shell words only. The password is never part of a message, a log
// record or a file.
//
// Each operation holds the link's lock for its duration, so calls never overlap.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/remote_host.hpp"
#include "subcommands/restore/remote_restore.hpp"

namespace dorvane::subcommands::restore::remote_restore {

struct Session;

// What the remote host says of this program: the answer of the version probe, and the
// absolute path it found the program at (none when it gave no such path).
struct ProgramProbe {
    ExecResult version;
    std::optional<std::string> path;
};

class RemoteConnection {
public:
    // Connects, checks the host key, authenticates and opens the SFTP channel.
    // `ConnectionError` when no address of the host accepts a TCP connection,
    // `Ssh2Error` for every later step.
    [[nodiscard]] static std::expected<std::unique_ptr<RemoteConnection>, Error> new_(std::string_view text,
                                                                                    const Timeouts& timeouts = {});
    ~RemoteConnection();
    RemoteConnection(const RemoteConnection&) = delete;
    RemoteConnection& operator=(const RemoteConnection&) = delete;

    // Runs one command line through the remote user's shell; its standard output and
    // standard error are read together, so neither can stall the command. A command
    // ended by a signal is an `Ssh2Error`.
    [[nodiscard]] std::expected<ExecResult, Error> exec(const std::string& command);
    // Runs one of this program's own commands: as `exec`, and a command that reports
    // no exit status (its shell ended before it could say) is an error too.
    [[nodiscard]] std::expected<ExecResult, Error> exec_checked(const std::string& command);
    // Runs the version probe ("dorvane apply-inc --version") and, when it succeeds,
    // asks the remote shell where it found the program; each within the handshake
    // time limit. Commands run past their limit end with an error naming them.
    [[nodiscard]] std::expected<ProgramProbe, Error> probe_program();

    // Whether a directory, or a link whose final target (resolved by the remote host)
    // is one, is at the path: false when nothing is there, `RemotePathNotDir` when
    // something else is.
    [[nodiscard]] std::expected<bool, Error> check_dir(const std::filesystem::path& path);
    // The same for a regular file (`RemotePathNotFile`).
    [[nodiscard]] std::expected<bool, Error> check_file(const std::filesystem::path& path);
    [[nodiscard]] std::expected<bool, Error> check_dir_empty(const std::filesystem::path& path);
    // Makes the missing directories of the path, nearest the root first, with `mode`.
    [[nodiscard]] std::expected<void, Error> create_path(const std::filesystem::path& path, std::uint32_t mode);
    // Makes one directory with `mode`: an error when anything stands at the path.
    [[nodiscard]] std::expected<void, Error> make_dir(const std::filesystem::path& path, std::uint32_t mode);
    // Sends a local regular file (links followed) in chunks of 256 KiB into a new
    // remote file (whatever stood at the name is removed, never written through),
    // syncs it on the remote host and returns the bytes sent.
    [[nodiscard]] std::expected<std::uint64_t, Error> send(const std::filesystem::path& local,
                                                           const std::filesystem::path& remote, std::uint32_t mode,
                                                           bool create_parent);
    // The same from the open regular file `fd` (`shown` names it).
    [[nodiscard]] std::expected<std::uint64_t, Error> send_open(int fd, const std::filesystem::path& shown,
                                                                const std::filesystem::path& remote,
                                                                std::uint32_t mode);
    // Fetches a remote regular file into a new local file (mode 0600): none when
    // nothing or anything but a regular file (a link included) stands at the name.
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> recv(const std::filesystem::path& remote,
                                                           const std::filesystem::path& local);
    // Runs `dorvane apply-inc` on the remote host for a path ending in "_incremental";
    // a non-zero status or any standard error is `RemoteDorVaneError`.
    [[nodiscard]] std::expected<void, Error> apply_incremental_file(const std::filesystem::path& path);
    // Removes the directory with its whole tree (links removed, never followed).
    [[nodiscard]] std::expected<void, Error> remove_dir_all(const std::filesystem::path& path);
    // The type and permission bits of the entry itself: none when nothing is there.
    [[nodiscard]] std::expected<std::optional<std::uint32_t>, Error> entry_mode(const std::filesystem::path& path);
    [[nodiscard]] std::expected<void, Error> set_mode(const std::filesystem::path& path, std::uint32_t mode);
    // The entries of the directory (links at it followed by the remote host).
    [[nodiscard]] std::expected<std::vector<files::RemoteEntry>, Error> list(const std::filesystem::path& path);
    // Removes the directory only when it is empty.
    [[nodiscard]] std::expected<void, Error> remove_empty_dir(const std::filesystem::path& path);
    // Removes the file (or link) at the path; nothing there is no error.
    [[nodiscard]] std::expected<void, Error> remove_file(const std::filesystem::path& path);
    // Removes whatever is at the path (a directory with its tree), then makes a link
    // there pointing to `target`.
    [[nodiscard]] std::expected<void, Error> symlink_force(const std::filesystem::path& target,
                                                           const std::filesystem::path& link);

    // Makes what was written durable on the remote host: syncs the target directory,
    // its parent and every directory whose entries the link changed.
    [[nodiscard]] std::expected<void, Error> sync_written(const std::filesystem::path& target);

    // The link as the file layer sees it.
    [[nodiscard]] files::RemoteHost& host() { return *host_; }

private:
    explicit RemoteConnection(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
    std::unique_ptr<files::RemoteHost> host_;
    std::recursive_mutex lock_;
};

}  // namespace dorvane::subcommands::restore::remote_restore
