// Runs the built program as a user would start it from a clean shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace dorvane::testing {

// Runs DORVANE_BINARY with `args`, standard input from /dev/null and its output
// captured. The environment holds only `env`, PATH=/usr/bin:/bin and LANG=C (unless
// `env` gives them), so nothing of the test's own environment reaches the program but
// the sanitizers' options of a sanitized build.
[[nodiscard]] CommandResult run_dorvane_clean(const std::vector<std::string>& args,
                                              std::map<std::string, std::string> env = {});

// Starts DORVANE_BINARY with `args` as a shell starts a job in the background: its own
// process id (no wrapper), standard input and output on /dev/null, standard error in
// `err_path`. The environment holds `env` (NAME=value; the first of a name holds),
// PATH=/usr/bin:/bin, LANG=C and the sanitizers' options. The caller waits for the
// process it returns.
[[nodiscard]] pid_t start_dorvane(const std::vector<std::string>& args, const std::filesystem::path& err_path,
                                  std::vector<std::string> env = {});

}  // namespace dorvane::testing
