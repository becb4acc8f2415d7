// Runs the built program as an administrator would, with or without a terminal, for
// the tests of its yes/no questions.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::testing {

struct TerminalOutcome {
    int status = -1;
    std::string err;
    std::string terminal;  // what the program wrote to its terminal
    bool echo_after = true;  // whether the terminal echoes typed keys once the program ended
};

// How the program meets a terminal: none at all (a new session without a controlling
// terminal), or a pseudo-terminal on which `keys` are typed once the question shows.
// With `stderr_on_terminal` standard error is that terminal too (its progress bar and
// its log records then land in `terminal`). `env` adds variables (TERM, NO_COLOR).
// `piped_input`, when set, is standard input instead of the terminal, through a pipe,
// as in `echo y | dorvane ...` typed on a terminal. With `interrupt`, the program gets
// `interrupt_signal` (SIGINT: a Ctrl-C) once the question shows, instead of the keys.
// `question` is the text that shows the question has been asked.
struct Terminal {
    bool present = false;
    std::string keys;
    bool stderr_on_terminal = false;
    std::map<std::string, std::string> env = {};
    std::optional<std::string> piped_input = std::nullopt;
    bool interrupt = false;
    int interrupt_signal = 2;  // SIGINT
    std::string question = "[y/n] ";
};

// Runs DORVANE_BINARY with `args` (LANG=C, TZ=Asia/Tokyo, standard output discarded);
// its standard error goes through a file in `scratch` unless it is the terminal. A
// terminal session ends after at most 30 seconds of waiting for the program (120 with
// standard error on the terminal, where a whole backup may run).
[[nodiscard]] TerminalOutcome run_dorvane_on_terminal(const std::vector<std::string>& args, const Terminal& terminal,
                                                      const std::filesystem::path& scratch);

}  // namespace dorvane::testing
