#include "progressbar.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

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

TEST(ProgressBarTest, RecordsArePrintedAboveAShownBar) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string screen;
    {
        StderrTo redirect(slave);
        auto bar = MaybeProgressBar::default_();
        bar.show_progress_bar(2048);
        bar.inc(1024);
        bar.println("a record");
        bar.finish();
        bar.println("after finish");
        screen = drain(master);
    }
    ::close(slave);
    ::close(master);
    // The record clears the bar's line, is written, and the bar is drawn below it.
    const auto record = screen.find("\r\x1b[2Ka record\r\n");
    ASSERT_NE(record, std::string::npos) << screen;
    const auto redraw = screen.find("/s] [", record);
    EXPECT_NE(redraw, std::string::npos) << screen;
    // Finished: a full bar of 40 cells, left on screen; later records go below it.
    EXPECT_NE(screen.find("\x1b[36m" + std::string(40, '#') + "\x1b[34m\x1b[0m"), std::string::npos) << screen;
    EXPECT_NE(screen.find("2.00 KiB/2.00 KiB"), std::string::npos) << screen;
    EXPECT_TRUE(screen.ends_with("\r\nafter finish\r\n")) << screen;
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
