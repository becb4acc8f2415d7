#include "support/run_dorvane.hpp"

namespace dorvane::testing {

CommandResult run_dorvane_clean(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    env.try_emplace("PATH", "/usr/bin:/bin");
    env.try_emplace("LANG", "C");
    // A sanitized build's options follow the program, so scripts/sanitize sees its reports.
    env.merge(sanitizer_options());
    // env -i starts the program with exactly the variables named on its command line.
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    for (const auto& [name, value] : env) {
        argv.push_back(name + "=" + value);
    }
    argv.emplace_back(DORVANE_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

}  // namespace dorvane::testing
