// Runs the built program as a user would start it from a clean shell.
#pragma once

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

}  // namespace dorvane::testing
