/*
 * Runs the program with or without a controlling terminal and records what it shows and how it
 * ends. With one, the parent holds the master side of a pseudo-terminal, collects the output, and
 * answers once when the expected question appears, by typing keys or sending a signal. The child
 * side sets up its descriptors and environment in `exec_dorvane` and never returns. Standard
 * output is discarded; standard error goes to a file in `scratch` or to the terminal.
 */
#include "support/terminal_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/files.hpp"

extern char** environ;

namespace dorvane::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void exec_dorvane(const std::vector<std::string>& args, const fs::path& err_file,
                               const Terminal& terminal) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    if (terminal.piped_input) {
        // The terminal stays open in the program, as the shell's does around a pipe:
        // a terminal nobody holds would hang up.
        if (::isatty(STDIN_FILENO) == 1) {
            (void)::dup(STDIN_FILENO);
        }
        // All the input is written before the program starts reading, so it has to fit in the
        // pipe's buffer. Closing the write end lets the program see the end of its input.
        int ends[2];
        if (::pipe(ends) == 0) {
            (void)!::write(ends[1], terminal.piped_input->data(), terminal.piped_input->size());
            ::close(ends[1]);
            ::dup2(ends[0], STDIN_FILENO);
        }
    }
    if (!terminal.stderr_on_terminal) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
    }
    // LANG, LC_ALL and TZ are set after these, so values for them in `terminal.env` have no
    // effect.
    for (const auto& [name, value] : terminal.env) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::setenv("LANG", "C", 1);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("TZ", "Asia/Tokyo", 1);  // a listing of times must show UTC anyway
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DORVANE_BINARY));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execve(DORVANE_BINARY, argv.data(), environ);
    ::_exit(127);
}

}  // namespace

TerminalOutcome run_dorvane_on_terminal(const std::vector<std::string>& args, const Terminal& terminal,
                                        const fs::path& scratch) {
    const fs::path err_file = scratch / "stderr.txt";
    TerminalOutcome outcome;
    pid_t pid = -1;
    if (!terminal.present) {
        // A new session has no controlling terminal, so the program cannot reach the test run's
        // own one through /dev/tty either.
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            exec_dorvane(args, err_file, terminal);
        }
    } else {
        int master = -1;
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            exec_dorvane(args, err_file, terminal);
        }
        bool typed = false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(terminal.stderr_on_terminal ? 120 : 30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            // The short timeout brings the loop back to its deadline check even when the program
            // prints nothing.
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;  // the program has gone and closed the terminal
            }
            outcome.terminal.append(buffer, static_cast<std::size_t>(n));
            // The search covers all the output so far because the question may arrive split over
            // several reads. `typed` keeps the answer from being sent again, as the question stays
            // in that text.
            if (!typed && outcome.terminal.find(terminal.question) != std::string::npos) {
                if (terminal.interrupt) {
                    ::kill(pid, terminal.interrupt_signal);
                } else {
                    (void)!::write(master, terminal.keys.data(), terminal.keys.size());
                }
                typed = true;
            }
        }
        // Read from the master while it is still open, this shows whether echo was left on after a
        // prompt that turns it off.
        struct ::termios settings {};
        if (::tcgetattr(master, &settings) == 0) {
            outcome.echo_after = (settings.c_lflag & ECHO) != 0;
        }
        ::close(master);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A program ended by a signal has no exit status and is reported as -1.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (!terminal.stderr_on_terminal) {
        outcome.err = read_file(err_file);
    }
    return outcome;
}

}  // namespace dorvane::testing
