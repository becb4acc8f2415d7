#include "subcommands/validate/stopped_cluster.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common_errors.hpp"
#include "nxdx/pure/control_file.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::validate::stopped_cluster {

namespace fs = std::filesystem;
namespace control_file = nxdx::pure::control_file;

namespace {

// The validate error `ActiveDatabase` with what was found as its cause.
Error active_database(std::string found) {
    return Error(ErrorKind::ActiveDatabase, validate::active_database().message(),
                 std::make_shared<::errors::TextError>(std::move(found)));
}

// The pid on the first line of the pid file's text; none when it holds no positive
// decimal number there.
std::optional<pid_t> first_line_pid(std::string_view text) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    pid_t pid = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec != std::errc() || rest != line.data() + line.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// A process exists when it can be signalled or exists under another user.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::expected<void, Error> check_stopped(const fs::path& data_dir) {
    auto control = control_file::ControlFile::open_read_only(data_dir);
    if (!control) {
        return std::unexpected(
            common_error(common_errors::control_file_error(::errors::share(std::move(control).error()))));
    }
    if (!control->is_db_normal_shutdown()) {
        return std::unexpected(active_database(
            fmt::format("the control file says \"{}\"", control_file::to_string(control->db_state()))));
    }

    const fs::path pid_file = data_dir / k_pid_file_name;
    if (!sys::lstat(pid_file)) {
        return {};  // no pid file: no server claims the directory
    }
    auto text = sys::read_file(pid_file);
    if (!text) {
        return std::unexpected(active_database(fmt::format("its pid file {} cannot be read", pid_file.string())));
    }
    const auto pid = first_line_pid(*text);
    if (!pid) {
        return std::unexpected(active_database(fmt::format("its pid file {} names no process", pid_file.string())));
    }
    if (process_alive(*pid)) {
        return std::unexpected(
            active_database(fmt::format("process {} named in {} is running", *pid, pid_file.string())));
    }
    return {};
}

}  // namespace dorvane::subcommands::validate::stopped_cluster
