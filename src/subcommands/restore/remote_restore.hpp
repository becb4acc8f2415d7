// The module of the link to the host that receives a remote restore: its error, the
// connection text, the time limits and what a remote command reports. The link itself
// is `RemoteConnection` (remote_connection.hpp); it is built from the pieces beside
// it, one concern each:
//   - known_hosts:     which known_hosts lines name the host, and the revoked keys;
//   - tcp_connection:  the TCP connection, bounded in time, with keep-alives;
//   - ssh_session:     the SSH handshake, the host-key check, the login, SFTP start;
//   - remote_commands: remote command lines, their quoting, and running them;
//   - sftp_files:      the file operations over SFTP.
// The password of the connection text is never part of a message, a log record or a
// file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace dorvane::subcommands::restore::remote_restore {

enum class ErrorKind {
    Ssh2Error,
    MissingLocalFile,
    RemotePathNotDir,
    RemotePathNotFile,
    DestinationPathMustContainFolder,
    FileError,
    ConnectionError,
    RemoteDorVaneError,
};
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error missing_local_file(const std::filesystem::path& path);
[[nodiscard]] Error remote_path_not_dir(const std::filesystem::path& path);
[[nodiscard]] Error remote_path_not_file(const std::filesystem::path& path);
[[nodiscard]] Error remote_dorvane_error(const std::string& text);
[[nodiscard]] Error destination_path_must_contain_folder(const std::filesystem::path& path);
// `Ssh2Error` with a library text ("[Session(-7)] ...") or with a key of its own.
[[nodiscard]] Error ssh2_text(std::string text);
[[nodiscard]] Error ssh2_keyed(std::string key, tolmen::Args args);
// `FileError` with a reason text, or around an I/O error.
[[nodiscard]] Error file_error_text(std::string reason);
[[nodiscard]] Error file_error_io(const ::errors::IoError& e);
// `ConnectionError` for an address (host and port, no user or password).
[[nodiscard]] Error connection_error(const std::string& address, const ::errors::IoError& e);

// The parts of the connection text [user[:password]@]host[:port].
struct ConnectionText {
    std::string user;
    std::optional<std::string> password;
    // Host and port as written; ":22" added when the host part has no colon.
    std::string address;
    // The host as name resolution and known_hosts take it (no brackets).
    std::string host;
    std::uint16_t port = 22;

    // Splits the text at its first "@" (without one the user is the local user's
    // name, or "unknown"); the user part at its first ":". Fails (with a text that
    // holds no password) only when the port is not a number from 1 to 65535.
    [[nodiscard]] static std::expected<ConnectionText, Error> parse(std::string_view text);
};

// How long the link waits before it gives up on a host.
struct Timeouts {
    // The TCP connection to one address.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // The SSH handshake, the host-key check and the authentication, each exchange.
    std::chrono::milliseconds handshake{std::chrono::seconds(30)};
    // Any later exchange that waits for the host (a file write, a sync, a listing).
    std::chrono::milliseconds operation{std::chrono::minutes(10)};
    // Keep-alive messages while a remote command runs; TCP keep-alives find a host
    // that has gone away at any time.
    std::chrono::seconds keepalive{15};
};

// What a remote command reported.
struct ExecResult {
    int exit_status = 0;
    std::string out;
    std::string err;
};

}  // namespace dorvane::subcommands::restore::remote_restore
