#include "prompt/prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <span>
#include <string>

#include "sys/sys.hpp"

namespace dorvane::prompt {

namespace {

constexpr char k_ctrl_c = 0x03;
constexpr char k_ctrl_d = 0x04;
constexpr char k_escape = 0x1b;

// The terminal a question has changed, and its settings from before.
std::mutex asking_mutex;
int asking_tty = -1;
struct ::termios asking_saved {};

Interrupt interrupt_stop = nullptr;

enum class Key { Yes, No, Interrupt };

// Best effort: a terminal that takes no output still gets its answer read.
void write_text(int fd, std::string_view text) {
    (void)sys::write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

// Reads keys until one answers; a failed or ended read answers no.
Key read_answer(int tty) {
    for (;;) {
        char key = 0;
        const ssize_t n = ::read(tty, &key, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Key::No;
        }
        switch (key) {
            case 'y':
            case 'Y': return Key::Yes;
            case k_ctrl_c: return interrupt_stop != nullptr ? Key::Interrupt : Key::No;
            case 'n':
            case 'N':
            case k_ctrl_d:
            case k_escape: return Key::No;
            default: break;
        }
    }
}

}  // namespace

bool ask_yes_no(int tty, std::string_view question) {
    struct ::termios saved {};
    if (::tcgetattr(tty, &saved) != 0) {
        return false;
    }
    struct ::termios keys = saved;
    // One key at a time, not echoed; Ctrl-C arrives as a key, so the terminal's
    // settings are always put back.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    {
        std::lock_guard lock(asking_mutex);
        if (::tcsetattr(tty, TCSANOW, &keys) != 0) {
            return false;
        }
        asking_tty = tty;
        asking_saved = saved;
    }
    write_text(tty, std::string(question) + " [y/n] ");
    const Key key = read_answer(tty);
    if (key == Key::Interrupt) {
        // As the terminal shows Ctrl-C when it takes it as a signal.
        write_text(tty, "^C");
        restore_terminal();
        interrupt_stop();
    }
    write_text(tty, key == Key::Yes ? "yes\n" : "no\n");
    std::lock_guard lock(asking_mutex);
    (void)::tcsetattr(tty, TCSANOW, &saved);
    asking_tty = -1;
    return key == Key::Yes;
}

void hold_terminal(int tty, const struct ::termios& saved) {
    std::lock_guard lock(asking_mutex);
    asking_tty = tty;
    asking_saved = saved;
}

void release_terminal() {
    std::lock_guard lock(asking_mutex);
    asking_tty = -1;
}

void on_interrupt(Interrupt stop) { interrupt_stop = stop; }

void restore_terminal() {
    std::lock_guard lock(asking_mutex);
    if (asking_tty >= 0) {
        (void)::tcsetattr(asking_tty, TCSANOW, &asking_saved);
        write_text(asking_tty, "\n");
        asking_tty = -1;
    }
}

Answer ask(std::string_view question) {
    if (::isatty(STDIN_FILENO) != 1) {
        return Answer::CannotAsk;
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return Answer::CannotAsk;
    }
    const bool answer = ask_yes_no(tty, question);
    ::close(tty);
    return answer ? Answer::Yes : Answer::No;
}

bool confirm(std::string_view question, bool answered_yes) {
    return answered_yes || ask(question) == Answer::Yes;
}

}  // namespace dorvane::prompt
