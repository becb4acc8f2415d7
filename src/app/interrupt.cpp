#include "app/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "app/log_builder.hpp"
#include "leftovers.hpp"
#include "leftovers/take_back.hpp"
#include "logging/logging.hpp"
#include "progressbar.hpp"
#include "prompt/prompt.hpp"
#include "sys/sys.hpp"
#include "terminal.hpp"

namespace dorvane::app::interrupt {

namespace {

constexpr const char* k_log_target = "dorvane";
constexpr std::array k_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signals this run takes: those not inherited as ignored.
sigset_t watched;
bool watched_ready = false;

// The parent of a supervised child; 0 elsewhere.
pid_t supervisor = 0;

Message ending_message;

bool watches(int signal) { return watched_ready && ::sigismember(&watched, signal) == 1; }

bool watches_any() {
    for (int signal : k_signals) {
        if (watches(signal)) {
            return true;
        }
    }
    return false;
}

void log_line(const std::string& line) {
    if (logging::enabled(logging::Level::Error)) {
        logging::error(k_log_target, "{}", line);
    } else {
        log_builder::write_to_stderr(line);
    }
}

// The ending of a run that is not supervised.
[[noreturn]] void end_here(int signal) {
    prompt::restore_terminal();
    progressbar::abandon_attached();
    log_line(ending_message ? ending_message(signal_name(signal)) : signal_name(signal));
    // Nothing else runs down: the other threads are in the middle of their work.
    std::_Exit(1);
}

// A supervised child hands the signal to its parent, which kills it.
void hand_over(int signal) {
    prompt::restore_terminal();
    (void)::kill(supervisor, signal);
}

[[noreturn]] void interrupted_at_question() {
    if (supervisor != 0) {
        hand_over(SIGINT);
        for (;;) {
            ::pause();
        }
    }
    end_here(SIGINT);
}

// The terminal as it was when the run began, for putting back what a killed child
// left changed (echo off at the password prompt, keys taken one by one at a question).
struct SavedTerminal {
    int fd = -1;
    struct ::termios settings {};
};

SavedTerminal save_terminal() {
    SavedTerminal saved;
    if (::isatty(STDIN_FILENO) != 1 && ::isatty(STDERR_FILENO) != 1) {
        return saved;
    }
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return saved;
    }
    if (::tcgetattr(fd, &saved.settings) != 0) {
        ::close(fd);
        return saved;
    }
    saved.fd = fd;
    return saved;
}

void put_back(const SavedTerminal& saved) {
    struct ::termios now {};
    if (saved.fd < 0 || ::tcgetattr(saved.fd, &now) != 0) {
        return;
    }
    if (now.c_lflag != saved.settings.c_lflag) {
        (void)::tcsetattr(saved.fd, TCSANOW, &saved.settings);
        // The cursor stands after the question the child was asking.
        (void)!::write(saved.fd, "\n", 1);
    }
}

// Reads what is in the channel without waiting; false once it has ended.
bool read_channel(int fd, leftovers::Reader& reader) {
    std::array<std::byte, 4096> buffer{};
    for (;;) {
        std::vector<sys::Fd> descriptors;
        auto n = sys::receive_with_descriptors(fd, buffer, descriptors);
        if (n && *n > 0) {
            reader.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n), std::move(descriptors));
            continue;
        }
        return !n && n.error().code() == EAGAIN;
    }
}

[[noreturn]] void parent_loop(pid_t child, int channel, int signals, const SavedTerminal& terminal,
                              const std::string& command, bool verbose, const std::optional<std::string>& remote) {
    leftovers::Reader reader;
    bool channel_open = true;
    int stopped_by = 0;
    int status = 0;
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{signals, POLLIN, 0}, pollfd{channel, POLLIN, 0}};
        if (::poll(fds.data(), channel_open ? 2 : 1, -1) < 0) {
            continue;
        }
        if (channel_open && fds[1].revents != 0) {
            channel_open = read_channel(channel, reader);
        }
        if (fds[0].revents == 0) {
            continue;
        }
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        if (info.ssi_signo == SIGCHLD) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                break;
            }
            continue;
        }
        stopped_by = static_cast<int>(info.ssi_signo);
        (void)::kill(child, SIGKILL);
        break;
    }
    // The child's end, however it came.
    if (stopped_by != 0) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    (void)read_channel(channel, reader);
    if (stopped_by == 0 && WIFEXITED(status)) {
        std::_Exit(WEXITSTATUS(status));
    }
    if (stopped_by == 0) {
        // Killed by someone else (kill -9, the OOM killer) or crashed: what it left is
        // taken back all the same.
        stopped_by = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    }
    put_back(terminal);
    // Before the logger is installed, so that the steps of the taking back say nothing
    // of their own: one line when it begins to remove, one that says what was removed
    // or left.
    const bool colour = terminal::takes_colour(STDERR_FILENO);
    const auto announce = [&](const std::string& text) {
        log_builder::write_to_stderr(
            log_builder::format_record(logging::Level::Info, text, std::time(nullptr), colour));
    };
    const leftovers::TakenBack taken = leftovers::take_back(reader.state(), command, signal_name(stopped_by), remote,
                                                            announce);
    std::move(log_builder::LogBuilder(verbose ? logging::Level::Debug : logging::Level::Info))
        .without_progress_bar()
        .finish();
    if (taken.complete) {
        logging::info(k_log_target, "{}", taken.line);
        std::_Exit(0);
    }
    log_line(taken.line);
    std::_Exit(1);
}

}  // namespace

void block() {
    ::sigemptyset(&watched);
    for (int signal : k_signals) {
        struct ::sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaddset(&watched, signal);
    }
    watched_ready = true;
    (void)::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGKILL: return "SIGKILL";
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        default: {
            std::string name = "signal ";
            name.append(std::to_string(signal));
            return name;
        }
    }
}

void supervise(const std::string& command, bool verbose, const std::optional<std::string>& remote) {
    if (!watches_any()) {
        return;
    }
    // A socket rather than a pipe: a claimed target's descriptor travels over it.
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return;
    }
    // Before the fork: the child may change the terminal (a password prompt) at once.
    const SavedTerminal terminal = save_terminal();
    // SIGCHLD too, so that the end of the child wakes the parent's wait; the child
    // gets its own mask back.
    sigset_t taken = watched;
    ::sigaddset(&taken, SIGCHLD);
    sigset_t before;
    (void)::pthread_sigmask(SIG_BLOCK, &taken, &before);
    const int signals = ::signalfd(-1, &taken, SFD_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t child = signals < 0 ? -1 : ::fork();
    if (child < 0) {
        (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (signals >= 0) {
            ::close(signals);
        }
        ::close(channel[0]);
        ::close(channel[1]);
        if (terminal.fd >= 0) {
            ::close(terminal.fd);
        }
        return;
    }
    if (child == 0) {
        (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(signals);
        ::close(channel[0]);
        if (terminal.fd >= 0) {
            ::close(terminal.fd);
        }
        // A parent killed outright (kill -9) takes the child with it: nothing would be
        // left to report the run's end.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            std::_Exit(1);
        }
        supervisor = parent;
        leftovers::set_channel(channel[1]);
        return;
    }
    ::close(channel[1]);
    (void)::fcntl(channel[0], F_SETFL, O_NONBLOCK);
    parent_loop(child, channel[0], signals, terminal, command, verbose, remote);
}

void watch(Message message) {
    if (!watches_any()) {
        return;
    }
    ending_message = std::move(message);
    if (watches(SIGINT)) {
        prompt::on_interrupt(&interrupted_at_question);
    }
    std::thread([] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&watched, &signal) != 0) {
                continue;
            }
            if (supervisor == 0) {
                end_here(signal);
            }
            hand_over(signal);
        }
    }).detach();
}

}  // namespace dorvane::app::interrupt
