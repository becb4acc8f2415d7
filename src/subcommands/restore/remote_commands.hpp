// Commands run on the host of a remote restore: the command lines (built from
// single-quoted shell words only, so no path can add a command) and running one on
// its own SSH channel. Both output streams are read together, so a command that fills
// one of them while the other is quiet never stalls.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "subcommands/restore/remote_restore.hpp"

namespace dorvane::subcommands::restore::remote_restore {

struct Session;

// `text` as one POSIX shell word: between single quotes, each single quote inside
// written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

// The remote command that applies one increment file: dorvane apply-inc -i '<path>'.
[[nodiscard]] std::string apply_inc_command(const std::filesystem::path& remote_path);

// The major and minor release of a version line ("dorvane-apply-inc 0.1.0" gives
// "0.1"); none when the line holds no such number.
[[nodiscard]] std::optional<std::string> major_minor(std::string_view version_line);

// The program's version probe, run on the remote host before a restore.
inline constexpr std::string_view k_version_probe = "dorvane apply-inc --version";
// Asks the remote shell where it finds the program.
inline constexpr std::string_view k_program_lookup = "command -v dorvane";

// The absolute path in the output of `k_program_lookup`; none when the shell named
// no such path (a function, an alias, nothing).
[[nodiscard]] std::optional<std::string> resolved_program_path(std::string_view out);

// The command line that runs `command` under the remote host's `timeout` with the
// limit (when the host has `timeout`), so that the command and whatever it started
// end at the limit even when this side has gone.
[[nodiscard]] std::string bounded_command(const std::string& command, std::chrono::milliseconds limit);

// Runs one command line through the remote shell and reads its output to the end. A
// command ended by a signal is an `Ssh2Error`; one that runs past `limit` is ended
// (on the remote host by `timeout`, here by closing its channel) and is an `Ssh2Error`
// naming the command.
[[nodiscard]] std::expected<ExecResult, Error> run_remote_command(Session& session, const std::string& command,
                                                                std::chrono::milliseconds limit);

// Runs one of this program's own commands: as `run_remote_command`, and its status is
// printed after it, so that a command whose shell ends before it can report is an
// error rather than a success.
[[nodiscard]] std::expected<ExecResult, Error> run_remote_command_checked(Session& session,
                                                                        const std::string& command,
                                                                        std::chrono::milliseconds limit);

}  // namespace dorvane::subcommands::restore::remote_restore
