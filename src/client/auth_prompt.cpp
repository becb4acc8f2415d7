#include "client/auth_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "prompt/prompt.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::client {

namespace {

constexpr const char* k_tty = "/dev/tty";

PromptError prompt_error(::errors::IoError cause) {
    return PromptError(PromptErrorKind::NoTerminal, ::errors::Message::keyed("password_prompt_failed"),
                       ::errors::share(std::move(cause)));
}

// Best effort, like any prompt text: a closed standard error does not stop the prompt.
void write_stderr(std::string_view text) {
    (void)sys::write_all(STDERR_FILENO, std::as_bytes(std::span(text.data(), text.size())));
}

// The terminal with echo off for as long as it lives. The signals that stop the
// program are taken by its watcher thread (see `app::interrupt`), never by a handler
// here: the held terminal is what the watcher puts back before the program ends.
class HiddenInput {
public:
    HiddenInput(int fd, const termios& saved) : fd_(fd), saved_(saved) {
        prompt::hold_terminal(fd, saved);
        termios hidden = saved;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        hidden.c_lflag |= ICANON;
        // Flushing drops what was typed before the question, which the user saw echoed.
        if (::tcsetattr(fd_, TCSAFLUSH, &hidden) != 0) {
            error_ = errno;
        }
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    ~HiddenInput() {
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        prompt::release_terminal();
    }

    // The errno of switching the echo off, 0 when it is off.
    [[nodiscard]] int error() const { return error_; }

private:
    int fd_;
    termios saved_;
    int error_ = 0;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// One answer line read with echo off; an error when the terminal cannot give one.
std::expected<std::string, ::errors::IoError> read_hidden_line(int fd, const termios& saved) {
    const std::string question = tolmen::Tolmen::tolmen("input_password") + ": ";
    HiddenInput hidden(fd, saved);
    if (hidden.error() != 0) {
        // Never read a password that the terminal would show.
        return std::unexpected(::errors::IoError(hidden.error(), k_tty));
    }
    write_stderr(question);
    std::string line;
    while (true) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int code = errno;
            write_stderr("\n");
            ::explicit_bzero(line.data(), line.size());
            return std::unexpected(::errors::IoError(code, k_tty));
        }
        if (n == 0) {
            write_stderr("\n");
            ::explicit_bzero(line.data(), line.size());
            return std::unexpected(::errors::IoError::other("end of input on the terminal", k_tty));
        }
        if (c == '\n') {
            break;
        }
        line.push_back(c);
    }
    write_stderr("\n");
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

std::expected<std::string, PromptError> auth_prompt() {
    const Fd tty(::open(k_tty, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0) {
        return std::unexpected(prompt_error(::errors::IoError::from_errno(k_tty)));
    }
    termios saved{};
    if (::tcgetattr(tty.get(), &saved) != 0) {
        return std::unexpected(prompt_error(::errors::IoError::from_errno(k_tty)));
    }
    while (true) {
        auto line = read_hidden_line(tty.get(), saved);
        if (!line.has_value()) {
            return std::unexpected(prompt_error(std::move(line).error()));
        }
        if (!line->empty()) {
            return std::move(*line);
        }
    }
}

}  // namespace dorvane::client
