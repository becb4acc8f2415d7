#include "app/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/catalog_lock.hpp"
#include "app/log_builder.hpp"
#include "catalog/catalog.hpp"
#include "directory/partial_target.hpp"
#include "directory/remove_directory.hpp"
#include "errors/chain.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "progressbar.hpp"
#include "prompt/prompt.hpp"
#include "subcommands/restore/remote_connection.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::app::interrupt {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "dorvane";
constexpr std::array k_signals{SIGINT, SIGTERM, SIGHUP};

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

std::string quoted_list(const std::vector<fs::path>& paths) {
    std::string text;
    for (const fs::path& path : paths) {
        if (!text.empty()) {
            text += ", ";
        }
        text.push_back('"');
        text.append(::errors::path_text(path));
        text.push_back('"');
    }
    return text;
}

// The path a keyed message names.
std::string path_argument(const ::errors::Message& message) {
    for (const auto& [name, value] : message.args) {
        if (const auto* text = std::get_if<std::string>(&value); text != nullptr && name == "path") {
            return *text;
        }
    }
    return {};
}

// Marks the stopped backup as cancelled and removes its directory; the line says so,
// or what is left when that could not be done.
std::string take_back_backup(const leftovers::Backup& backup, const std::string& signal) {
    const tolmen::Args args{{"signal", signal}, {"identifier", backup.identifier}};
    const auto left = [&](const fs::path& path) {
        auto with_path = args;
        with_path.emplace_back("path", ::errors::path_text(path));
        return tolmen::Tolmen::tolmen("backup_interrupted_left", with_path);
    };
    // The child's lock went with it; another command may have taken it since.
    auto lock = catalog_lock::CatalogLock::try_acquire(catalog_lock::lock_name(backup.catalog_dir));
    if (!lock || !lock->has_value()) {
        return left(backup.catalog_dir / backup.identifier);
    }
    // Loading with the lock held records every backup still in progress as cancelled.
    auto catalog = catalog::Catalog::load_or_create(backup.catalog_dir, true, true);
    if (!catalog) {
        return left(backup.catalog_dir / backup.identifier);
    }
    // Removed as `remove` removes a backup: renamed to its removal mark first, so that a
    // removal cut short is finished by the next command that holds the lock.
    const fs::path partial = catalog->backup_path(catalog::Identifier(backup.identifier));
    if (sys::lstat(partial)) {
        std::atomic<std::uint64_t> freed{0};
        if (!directory::remove_directory::RemoveDir(directory::Directory::new_stub(partial))
                 .remove_marked(progressbar::MaybeProgressBar::empty(), freed)) {
            return left(partial);
        }
    }
    return tolmen::Tolmen::tolmen("backup_interrupted", args);
}

// Empties or removes the noted targets on the remote host, over a link of its own; the
// path of the first one left, if any.
std::optional<std::string> take_back_remote(const std::vector<leftovers::Target>& targets,
                                             const std::optional<std::string>& connection) {
    bool any = false;
    for (const leftovers::Target& target : targets) {
        any = any || target.remote;
    }
    if (!any) {
        return std::nullopt;
    }
    std::optional<std::string> first;
    for (const leftovers::Target& target : targets) {
        if (target.remote && !first) {
            first = ::errors::path_text(target.path);
        }
    }
    if (!connection) {
        return first;
    }
    auto link = subcommands::restore::remote_restore::RemoteConnection::new_(*connection);
    if (!link) {
        return first;
    }
    const auto remote = directory::partial_target::PartialTarget::from_notes(targets, &(*link)->target());
    if (auto cleared = remote.remove(); !cleared) {
        return path_argument(cleared.error().message());
    }
    return std::nullopt;
}

// Takes back what the notes of the stopped child name; returns the line.
std::string take_back(const leftovers::State& state, const std::string& command, const std::string& signal,
                      const std::optional<std::string>& connection) {
    const tolmen::Args args{{"command", command}, {"signal", signal}};
    std::vector<fs::path> removed;
    std::optional<std::string> left;
    for (const fs::path& staging : state.staging) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (ec) {
            left = ::errors::path_text(staging);
        } else {
            removed.push_back(staging);
        }
    }
    const std::optional<std::string> remote_left = take_back_remote(state.targets, connection);
    const auto local = directory::partial_target::PartialTarget::from_notes(state.targets);
    if (auto cleared = local.remove(); !cleared) {
        left = path_argument(cleared.error().message());
    } else {
        std::vector<fs::path> targets;
        for (const leftovers::Target& target : state.targets) {
            if (!target.remote || !remote_left) {
                targets.push_back(target.path);
            }
        }
        removed.insert(removed.begin(), targets.begin(), targets.end());
    }
    if (state.backup) {
        return take_back_backup(*state.backup, signal);
    }
    auto with = [&](const char* name, std::string value) {
        auto more = args;
        more.emplace_back(name, std::move(value));
        return more;
    };
    if (remote_left) {
        return tolmen::Tolmen::tolmen("run_interrupted_remote_left", with("path", *remote_left));
    }
    if (left) {
        return tolmen::Tolmen::tolmen("run_interrupted_left", with("path", *left));
    }
    if (!removed.empty()) {
        return tolmen::Tolmen::tolmen("run_interrupted_removed", with("paths", quoted_list(removed)));
    }
    return tolmen::Tolmen::tolmen("run_interrupted", args);
}

// Reads what is in the channel without waiting; false once it has ended.
bool read_channel(int fd, leftovers::Reader& reader) {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

[[noreturn]] void parent_loop(pid_t child, int channel, int signals, const std::string& command, bool verbose,
                              const std::optional<std::string>& remote) {
    const SavedTerminal terminal = save_terminal();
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
    // of their own: the one line says what was removed or left.
    const std::string line = take_back(reader.state(), command, signal_name(stopped_by), remote);
    std::move(log_builder::LogBuilder(verbose ? logging::Level::Debug : logging::Level::Info))
        .without_progress_bar()
        .finish();
    log_line(line);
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
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return;
    }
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
        return;
    }
    if (child == 0) {
        (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(signals);
        ::close(channel[0]);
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
    parent_loop(child, channel[0], signals, command, verbose, remote);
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
