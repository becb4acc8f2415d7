#include "subcommands/restore/remote_commands.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "subcommands/restore/ssh_session.hpp"

namespace dorvane::subcommands::restore::remote_restore {

namespace fs = std::filesystem;

namespace {

// Printed after each of our own remote commands, so that a command whose shell ends
// before it can report is told from one that succeeded.
constexpr std::string_view k_status_marker = "\n:dorvane-exit-status:";
// How much longer than a command's limit this side waits for the remote end.
constexpr std::chrono::milliseconds k_grace{10000};

int read_stream(LIBSSH2_CHANNEL* channel, int stream, std::string& out) {
    std::array<char, 32768> buffer{};
    const ssize_t n = libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size());
    if (n > 0) {
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return static_cast<int>(n);
}

std::string utf8_text(const std::string& bytes) { return ::errors::path_text(fs::path(bytes)); }

}  // namespace

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string apply_inc_command(const fs::path& remote_path) {
    return "dorvane apply-inc -i " + shell_quote(remote_path.native());
}

std::optional<std::string> major_minor(std::string_view version_line) {
    std::size_t end = version_line.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    version_line = version_line.substr(0, end + 1);
    const std::size_t blank = version_line.find_last_of(" \t\n");
    const std::string_view version = blank == std::string_view::npos ? version_line : version_line.substr(blank + 1);
    const std::size_t first = version.find('.');
    if (first == std::string_view::npos || first == 0) {
        return std::nullopt;
    }
    std::size_t second = version.find_first_not_of("0123456789", first + 1);
    if (second == std::string_view::npos) {
        second = version.size();
    }
    if (second == first + 1 ||
        version.substr(0, first).find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(version.substr(0, second));
}

std::string bounded_command(const std::string& command, std::chrono::milliseconds limit) {
    const std::string seconds = fmt::format("{}.{:03}", limit.count() / 1000, limit.count() % 1000);
    const std::string inner = "sh -c " + shell_quote(command);
    return "if command -v timeout >/dev/null 2>&1; then exec timeout -k 5 " + seconds + " " + inner + "; fi; exec " +
           inner;
}

namespace {

// Runs the command line `line`; messages name it as `command`.
std::expected<ExecResult, Error> run_line(Session& s, const std::string& line, const std::string& command,
                                          std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // The remote `timeout` ends the command at the limit; this side waits a little
    // longer, for a host that has no `timeout` or no longer answers.
    const auto deadline = started + limit + k_grace;
    const auto timed_out = [&] {
        return ssh2_keyed("remote_command_timeout",
                          {{"command", command}, {"seconds", std::to_string((limit.count() + 999) / 1000)}});
    };

    LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(s.ssh);
    if (channel == nullptr) {
        return std::unexpected(s.error("open a channel"));
    }
    std::unique_ptr<LIBSSH2_CHANNEL, decltype(&libssh2_channel_free)> owned(channel, &libssh2_channel_free);
    if (libssh2_channel_exec(channel, bounded_command(line, limit).c_str()) != 0) {
        return std::unexpected(s.error("start a remote command"));
    }

    // Both streams are drained in turn without blocking, so a command that fills one
    // of them while the other is quiet never waits on us.
    ExecResult result;
    libssh2_session_set_blocking(s.ssh, 0);
    libssh2_keepalive_config(s.ssh, 1, static_cast<unsigned>(s.timeouts.keepalive.count()));
    std::optional<Error> failed;
    for (;;) {
        const int out = read_stream(channel, 0, result.out);
        const int err = read_stream(channel, SSH_EXTENDED_DATA_STDERR, result.err);
        if ((out < 0 && out != LIBSSH2_ERROR_EAGAIN) || (err < 0 && err != LIBSSH2_ERROR_EAGAIN)) {
            failed = file_error_text(s.error("read the output of a remote command").arg("text"));
            break;
        }
        if (out == 0 && err == 0) {
            break;
        }
        if (out > 0 || err > 0) {
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            failed = timed_out();
            break;
        }
        int next = 0;
        (void)libssh2_keepalive_send(s.ssh, &next);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const std::chrono::milliseconds keepalive_due(std::max(1, next) * 1000);
        s.wait_socket(std::min(left + std::chrono::milliseconds(1), keepalive_due));
    }
    libssh2_keepalive_config(s.ssh, 1, 0);
    libssh2_session_set_blocking(s.ssh, 1);
    if (failed) {
        // The channel is closed at once: the remote side sees its end, and a host that
        // no longer answers holds this for a moment only.
        libssh2_session_set_timeout(s.ssh, static_cast<long>(k_grace.count()));
        owned.reset();
        libssh2_session_set_timeout(s.ssh, static_cast<long>(s.timeouts.operation.count()));
        return std::unexpected(std::move(*failed));
    }

    if (libssh2_channel_wait_eof(channel) != 0 || libssh2_channel_close(channel) != 0 ||
        libssh2_channel_wait_closed(channel) != 0) {
        return std::unexpected(s.error("end a remote command"));
    }
    char* signal = nullptr;
    std::size_t signal_length = 0;
    if (libssh2_channel_get_exit_signal(channel, &signal, &signal_length, nullptr, nullptr, nullptr, nullptr) == 0 &&
        signal != nullptr) {
        const std::string name(signal, signal_length);
        libssh2_free(s.ssh, signal);
        return std::unexpected(ssh2_keyed("remote_command_signal", {{"signal", name}}));
    }
    result.exit_status = libssh2_channel_get_exit_status(channel);
    // The status of `timeout` when it ended the command.
    if ((result.exit_status == 124 || result.exit_status == 137) && Clock::now() - started >= limit) {
        return std::unexpected(timed_out());
    }
    result.out = utf8_text(result.out);
    result.err = utf8_text(result.err);
    return result;
}

}  // namespace

std::expected<ExecResult, Error> run_remote_command(Session& session, const std::string& command,
                                                    std::chrono::milliseconds limit) {
    return run_line(session, command, command, limit);
}

std::expected<ExecResult, Error> run_remote_command_checked(Session& session, const std::string& command,
                                                            std::chrono::milliseconds limit) {
    // The command runs as a group of its own, so the status line follows whatever it is.
    const std::string reported = "{ " + command + "\n}; printf '\\n:dorvane-exit-status:%d\\n' \"$?\"";
    ExecResult result = TRY(run_line(session, reported, command, limit));
    const std::size_t marker = result.out.rfind(k_status_marker);
    int status = 0;
    const char* begin = marker == std::string::npos ? nullptr : result.out.data() + marker + k_status_marker.size();
    const char* end = result.out.data() + result.out.size();
    if (begin == nullptr || std::from_chars(begin, end, status).ec != std::errc()) {
        return std::unexpected(ssh2_keyed("remote_command_no_status", {}));
    }
    result.out.resize(marker);
    result.exit_status = status;
    return result;
}

std::optional<std::string> resolved_program_path(std::string_view out) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.remove_suffix(1);
    }
    if (!out.starts_with('/') || out.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(out);
}

}  // namespace dorvane::subcommands::restore::remote_restore
