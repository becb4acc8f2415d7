// Commands run on the host of a remote restore: the command lines (built from
// single-quoted shell words only, so no path can add a command) and running one on
// its own SSH channel. Both output streams are read together, so a command that fills
// one of them while the other is quiet never stalls.
#pragma once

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

// Runs one command line through the remote user's shell and reads its output to the
// end. A command ended by a signal is an `Ssh2Error`.
[[nodiscard]] std::expected<ExecResult, Error> run_remote_command(Session& session, const std::string& command);

// Runs one of this program's own commands: as `run_remote_command`, and its status is
// printed after it, so that a command whose shell ends before it can report is an
// error rather than a success.
[[nodiscard]] std::expected<ExecResult, Error> run_remote_command_checked(Session& session,
                                                                        const std::string& command);

}  // namespace dorvane::subcommands::restore::remote_restore
