/*
 * Starts the built program with an environment made up from scratch, in two ways.
 * `run_dorvane_clean` goes through env -i and returns the finished result, while `start_dorvane`
 * forks and execs directly, so the process id it returns is the program's own and can be
 * signalled.
 */
#include "support/run_dorvane.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace dorvane::testing {

CommandResult run_dorvane_clean(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    // `try_emplace` leaves a value the caller gave: with LANG=de_DE in `env`, the default C is
    // dropped.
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

pid_t start_dorvane(const std::vector<std::string>& args, const std::filesystem::path& err_path,
                    std::vector<std::string> env) {
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "LANG=C"});
    for (const auto& [name, value] : sanitizer_options()) {
        env.push_back(name + "=" + value);
    }
    std::vector<std::string> argv{DORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_ptrs;
    // The pointers refer to the strings in `argv` and `env`, so neither vector may change between
    // here and the exec. Both arrays are built before the fork, which leaves the child only system
    // calls to make.
    for (std::string& arg : argv) {
        argv_ptrs.push_back(arg.data());
    }
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (std::string& variable : env) {
        env_ptrs.push_back(variable.data());
    }
    env_ptrs.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace dorvane::testing
