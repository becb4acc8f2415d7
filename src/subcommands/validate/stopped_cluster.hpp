// The test that a data directory belongs to a stopped cluster, made before the
// database check reads it and again just before the repair writes into it.
//
// A cluster is stopped when its control file says "shut down" and no live process is
// named in its pid file "nxdmaster.pid". A file that the running server rewrites
// behind our back would undo a repair or be damaged by it, so anything else is
// refused: a running cluster, one that crashed ("in production"), one in recovery or
// shutting down, and a pid file naming a live process or holding no readable pid.
#pragma once

#include <expected>
#include <filesystem>

#include "subcommands/validate/validate.hpp"

namespace dorvane::subcommands::validate::stopped_cluster {

// The server's pid file in a data directory.
inline constexpr const char* k_pid_file_name = "nxdmaster.pid";

// Success when the cluster of `data_dir` is stopped. `CommonError` holding
// `ControlFileError` when the control file cannot be read; `ActiveDatabase` otherwise.
[[nodiscard]] std::expected<void, Error> check_stopped(const std::filesystem::path& data_dir);

}  // namespace dorvane::subcommands::validate::stopped_cluster
