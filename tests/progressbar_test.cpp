#include "progressbar.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/log_builder.hpp"
#include "support/env_guard.hpp"

namespace dorvane::progressbar {
namespace {

// Points standard error at another descriptor for the life of the value.
class StderrTo {
public:
    explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrTo() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(ProgressBarTest, NonTerminalStderrIsNeverDrawnOn) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        StderrTo redirect(::fileno(file));
        auto bar = MaybeProgressBar::default_();
        bar.println("before");
        bar.show_progress_bar(1000);
        bar.inc(600);
        bar.println("while shown");
        bar.finish();
        bar.println("after");
    }
    std::rewind(file);
    std::string written(4096, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);
    EXPECT_EQ(written, "before\nwhile shown\nafter\n");
}

// A pseudo-terminal as standard error, read as the program writes to it (a terminal
// that nobody reads would block the writer).
class TerminalStderr {
public:
    TerminalStderr() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        redirect_.emplace(slave_);
        reader_ = std::jthread([this](std::stop_token stop) {
            char buf[4096];
            while (!stop.stop_requested()) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) {
                    continue;
                }
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                std::lock_guard lock(mutex_);
                screen_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~TerminalStderr() {
        redirect_.reset();
        reader_.request_stop();
        reader_.join();
        ::close(slave_);
        ::close(master_);
    }
    // What was written so far, once the terminal has passed it on.
    std::string screen() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex_);
        return screen_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::optional<StderrTo> redirect_;
    std::mutex mutex_;
    std::string screen_;
    std::jthread reader_;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// Each frame of the bar starts by clearing its line.
const std::string k_frame = "\r\x1b[2K";

TEST(ProgressBarTest, RecordsArePrintedAboveAShownBar) {
    testing::EnvGuard term("TERM", "xterm");
    testing::EnvGuard no_colour("NO_COLOR", std::nullopt);
    TerminalStderr terminal;
    {
        auto bar = MaybeProgressBar::default_();
        bar.show_progress_bar(2048);
        bar.inc(1024);
        bar.println("a record");
        bar.finish();
        bar.println("after finish");
    }
    const std::string screen = terminal.screen();
    // The record clears the bar's line, is written, and the bar is drawn below it.
    const auto record = screen.find(k_frame + "a record\r\n");
    ASSERT_NE(record, std::string::npos) << screen;
    EXPECT_NE(screen.find("1.00KiB/2.00KiB", record), std::string::npos) << screen;
    // Finished: a full bar of 40 cells, left on screen; later records go below it.
    EXPECT_NE(screen.find("\x1b[36m" + std::string(40, '#') + "\x1b[34m\x1b[0m"), std::string::npos) << screen;
    EXPECT_NE(screen.find("2.00KiB/2.00KiB"), std::string::npos) << screen;
    EXPECT_TRUE(screen.ends_with("\r\nafter finish\r\n")) << screen;
}

TEST(ProgressBarTest, ProgressRedrawsAtMostTenTimesASecond) {
    TerminalStderr terminal;
    const auto started = std::chrono::steady_clock::now();
    {
        auto bar = MaybeProgressBar::default_();
        bar.show_progress_bar(100'000'000);
        for (int i = 0; i < 200'000; ++i) {
            bar.inc(500);
        }
        bar.finish();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string screen = terminal.screen();
    // The first frame, one per tenth of a second (and a tick per second), the last.
    EXPECT_LE(count(screen, k_frame), static_cast<std::size_t>(seconds * 11) + 3) << seconds << " s";
    EXPECT_NE(screen.find("95.37MiB/95.37MiB"), std::string::npos) << screen;
}

TEST(ProgressBarTest, TotalFromTheFirstFrameAndNoEstimateBeforeARate) {
    testing::EnvGuard no_colour("NO_COLOR", "1");
    TerminalStderr terminal;
    auto bar = MaybeProgressBar::default_();
    bar.show_progress_bar(4 << 20);
    std::string screen = terminal.screen();
    ASSERT_EQ(count(screen, k_frame), 1u) << screen;
    // NO_COLOR: the cells without escapes; no rate and no time left yet.
    EXPECT_TRUE(screen.ends_with("] #" + std::string(39, '-') + "      0B/4.00MiB")) << screen;

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    bar.inc(1 << 20);
    screen = terminal.screen();
    const std::string last = screen.substr(screen.rfind(k_frame));
    EXPECT_NE(last.find("1.00MiB/4.00MiB"), std::string::npos) << last;
    EXPECT_NE(last.find("/s] ["), std::string::npos) << last;  // a rate, then the time left
    EXPECT_EQ(screen.find("\x1b[3"), std::string::npos) << screen;
}

TEST(ProgressBarTest, UnknownTotalShowsASpinnerWithTheBytesDone) {
    TerminalStderr terminal;
    {
        auto bar = MaybeProgressBar::default_();
        bar.show_spinner();
        bar.inc(3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        bar.inc(3000);
        bar.finish();
    }
    const std::string screen = terminal.screen();
    const std::string first = screen.substr(0, screen.find(k_frame, k_frame.size()));
    EXPECT_TRUE(first.ends_with("      0B")) << first;
    EXPECT_NE(screen.find("5.86KiB"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("0B/"), std::string::npos) << screen;
    EXPECT_EQ(screen.find('#'), std::string::npos) << screen;
}

// Each phase of a command is a line of its own, led by its label and counted from 0;
// the line of the phase before is left with its last state.
TEST(ProgressBarTest, EachPhaseIsALineWithItsLabel) {
    testing::EnvGuard no_colour("NO_COLOR", "1");
    TerminalStderr terminal;
    {
        auto bar = MaybeProgressBar::default_();
        bar.start_phase("Checksum of AB12", 1024);
        bar.inc(1024);
        bar.start_phase("Restoring AB12", 2048);
        bar.inc(1024);
        bar.finish();
        bar.println("last line");
    }
    const std::string screen = terminal.screen();
    const auto first = screen.find(k_frame + "Checksum of AB12 [");
    const auto ended = screen.find("1.00KiB/1.00KiB\r\n", first);
    const auto second = screen.find(k_frame + "Restoring AB12 [", first);
    ASSERT_NE(first, std::string::npos) << screen;
    ASSERT_NE(ended, std::string::npos) << screen;
    ASSERT_NE(second, std::string::npos) << screen;
    EXPECT_LT(ended, second) << screen;
    EXPECT_NE(screen.find("      0B/2.00KiB", second), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Checksum of AB12", second), std::string::npos) << screen;
    // Nothing is drawn after the last line.
    EXPECT_TRUE(screen.ends_with("2.00KiB/2.00KiB\r\nlast line\r\n")) << screen;
}

// A bar left for a failure or a cancellation keeps its last state and is drawn no
// more, not even by the one-second tick.
TEST(ProgressBarTest, AnAbandonedBarIsNotDrawnAgain) {
    testing::EnvGuard no_colour("NO_COLOR", "1");
    TerminalStderr terminal;
    auto bar = MaybeProgressBar::default_();
    (void)bar.attach(app::log_builder::LogBuilder(logging::Level::Info));
    bar.show_progress_bar(4096);
    bar.inc(1024);
    abandon_attached();
    bar.println("the error");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    bar.inc(1024);
    const std::string screen = terminal.screen();
    EXPECT_TRUE(screen.ends_with("1.00KiB/4.00KiB\r\nthe error\r\n")) << screen;
}

TEST(ProgressBarTest, EmptyBarDoesNothing) {
    const auto bar = MaybeProgressBar::empty();
    EXPECT_FALSE(bar.present());
    bar.show_progress_bar(10);
    bar.inc(5);
    bar.finish();
}

}  // namespace
}  // namespace dorvane::progressbar
