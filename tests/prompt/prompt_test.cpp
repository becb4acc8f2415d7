// The yes/no question on a pseudo-terminal: one key answers, other keys are ignored,
// nothing typed is echoed, the terminal's settings come back, and no terminal or a
// terminal that goes away answers no.
#include "prompt/prompt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace prompt = dorvane::prompt;

// A pseudo-terminal pair: the program's side (`slave`) and the typist's (`master`).
struct Pty {
    int master = -1;
    int slave = -1;

    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            return;
        }
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        close_master();
        if (slave >= 0) {
            ::close(slave);
        }
    }
    void close_master() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }

    // Reads what the program wrote until `text` shows or 10 seconds pass.
    std::string read_until(std::string_view text) const {
        std::string shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct ::pollfd p {master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        return shown;
    }
};

TEST(Prompt, OneKeyAnswersAndOtherKeysAreIgnored) {
    struct Case {
        const char* keys;
        bool answer;
    };
    const Case cases[] = {
        {"y", true}, {"Y", true}, {"x?Y", true}, {"n", false}, {"N", false}, {"maybe", true},
        {"\x03", false}, {"\x04", false}, {"\x1b", false}, {"q n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        struct ::termios before {};
        ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);

        auto answer = std::async(std::launch::async, [&] { return prompt::ask_yes_no(pty.slave, "Delete?"); });
        std::string shown = pty.read_until("Delete? [y/n] ");
        ASSERT_NE(shown.find("Delete? [y/n] "), std::string::npos) << shown;
        const std::string keys = c.keys;
        ASSERT_EQ(::write(pty.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.answer);

        // The question once, the answer spelled out, no typed key echoed (the
        // terminal may turn the line break into "\r\n").
        shown += pty.read_until("\n");
        if (shown.ends_with("\r\n")) {
            shown.erase(shown.size() - 2, 1);
        }
        EXPECT_EQ(shown, std::string("Delete? [y/n] ") + (c.answer ? "yes\n" : "no\n"));

        struct ::termios after {};
        ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

// Ctrl-C at the question, once the program has said how it stops: the terminal's
// settings come back first, then the stop runs and no answer is given.
TEST(Prompt, CtrlCStopsTheRunWhenTheProgramSaysHow) {
    struct Stopped {};
    // The hook is the process's own: reset however the test ends, so that no later
    // test's Ctrl-C throws.
    struct HookReset {
        ~HookReset() { prompt::on_interrupt(nullptr); }
    } reset;
    prompt::on_interrupt([] { throw Stopped{}; });
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    struct ::termios before {};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    auto answer = std::async(std::launch::async, [&] {
        try {
            (void)prompt::ask_yes_no(pty.slave, "Delete?");
            return false;
        } catch (const Stopped&) {
            return true;
        }
    });
    (void)pty.read_until("Delete? [y/n] ");
    ASSERT_EQ(::write(pty.master, "\x03", 1), 1);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    const std::string shown = pty.read_until("\n");
    EXPECT_EQ(shown.find("no"), std::string::npos) << shown;
    struct ::termios after {};
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(Prompt, NoTerminalAnswersNo) {
    // A terminal that goes away before a key answers.
    {
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        auto answer = std::async(std::launch::async, [&] { return prompt::ask_yes_no(pty.slave, "Delete?"); });
        (void)pty.read_until("[y/n] ");
        ASSERT_EQ(::write(pty.master, "abc", 3), 3);
        pty.close_master();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(answer.get());
    }

    // A file that is no terminal.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_FALSE(prompt::ask_yes_no(null, "Delete?"));
    ::close(null);

    // The answer given in advance asks nothing.
    EXPECT_TRUE(prompt::confirm("Delete?", true));

    // A process without a controlling terminal gets no as its answer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid();
        ::_exit(prompt::confirm("Delete?") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Prompt, InputThatIsNoTerminalCannotBeAsked) {
    // Without a controlling terminal, and with standard input that is no terminal
    // whatever the controlling terminal (text piped in answers nothing), the question
    // is not asked, which is told apart from a no.
    for (const bool new_session : {true, false}) {
        SCOPED_TRACE(new_session);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (new_session) {
                ::setsid();
            }
            int ends[2];
            if (::pipe(ends) != 0 || ::write(ends[1], "y\n", 2) != 2) {
                ::_exit(2);
            }
            ::close(ends[1]);
            ::dup2(ends[0], STDIN_FILENO);
            ::_exit(prompt::ask("Delete?") == prompt::Answer::CannotAsk ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
