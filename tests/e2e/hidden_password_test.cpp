// What other users of the host see of a password given on the command line: the
// command line of the running program in /proc, read while the program waits on a
// server that accepted its connection and never answers (a stalled peer keeps it
// alive as long as the test needs).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "locale.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "tolmen/tolmen.hpp"

namespace {

namespace fs = std::filesystem;

const bool k_english = [] {
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    return true;
}();

// A server that accepts every connection on 127.0.0.1 and never sends a byte; the
// connections stay open until it is released.
class SilentPeer {
public:
    SilentPeer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("silent peer: cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentPeer() {
        for (int fd : accepted_) {
            ::close(fd);
        }
        ::close(listen_fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Waits until a client connects, at most `timeout`; keeps its connection.
    [[nodiscard]] bool wait_for_client(std::chrono::milliseconds timeout) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        accepted_.push_back(fd);
        return true;
    }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

// The program started directly (its own process id, no wrapper), with only PATH, LANG,
// the sanitizers' options and the given NAME=value variables in its environment, standard input and output on
// /dev/null and standard error in a file. Killed when released.
class Running {
public:
    Running(const std::vector<std::string>& args, fs::path err_path, std::vector<std::string> env = {})
        : err_path_(std::move(err_path)), pid_(dorvane::testing::start_dorvane(args, err_path_, std::move(env))) {}
    ~Running() { stop(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The arguments as /proc shows them to every user of the host.
    [[nodiscard]] std::vector<std::string> cmdline() const {
        std::ifstream in(fs::path("/proc") / std::to_string(pid_) / "cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) {
            args.push_back(arg);
        }
        return args;
    }

    // Ends the program; then what it wrote to standard error.
    std::string stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::ifstream in(err_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path err_path_;
    pid_t pid_ = -1;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class HiddenPasswordE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(k_english);
        static const bool registered = dorvane::locale::setup_tolmen().has_value();
        ASSERT_TRUE(registered);
    }

    dorvane::testing::TempDir tmp_{"dorvane-pw-"};
};

constexpr std::string_view k_password = "S3cretPw";

// `backup` and `replica` with the password in each of the four forms: while they wait on
// the server, the process list shows the option and stars of the password's length,
// nothing of the password itself, and the program has warned once that it was visible.
TEST_F(HiddenPasswordE2e, PasswordOptionIsMaskedWhileBackupAndReplicaWaitOnTheServer) {
    struct Form {
        std::vector<std::string> given;
        std::vector<std::string> shown;
    };
    const std::string password(k_password);
    const std::string stars(password.size(), '*');
    const std::vector<Form> forms{
        {{"-W", password}, {"-W", stars}},
        {{"-W" + password}, {"-W" + stars}},
        {{"--password", password}, {"--password", stars}},
        {{"--password=" + password}, {"--password=" + stars}},
    };
    const std::string warning = tolmen::Tolmen::tolmen("password_on_command_line_warning");
    int run = 0;
    for (const std::string command : {"backup", "replica"}) {
        for (const Form& form : forms) {
            SCOPED_TRACE(command + " " + form.given.front());
            SilentPeer peer;
            const fs::path dir = tmp_ / std::to_string(++run);
            std::vector<std::string> head{command, command == "backup" ? "-B" : "-D", dir.string(),
                                          "-h",    "127.0.0.1",                       "-p",
                                          std::to_string(peer.port()), "-u", "nxd"};
            std::vector<std::string> args = head;
            args.insert(args.end(), form.given.begin(), form.given.end());
            Running program(args, tmp_ / ("err" + std::to_string(run)));
            ASSERT_TRUE(peer.wait_for_client(std::chrono::seconds(30))) << program.stop();

            const std::vector<std::string> seen = program.cmdline();
            std::vector<std::string> expected{DORVANE_BINARY};
            expected.insert(expected.end(), head.begin(), head.end());
            expected.insert(expected.end(), form.shown.begin(), form.shown.end());
            EXPECT_EQ(seen, expected);
            for (const std::string& arg : seen) {
                EXPECT_EQ(arg.find(password), std::string::npos) << arg;
                EXPECT_EQ(arg.find(password.substr(0, 3)), std::string::npos) << arg;
            }
            const std::string err = program.stop();
            EXPECT_EQ(occurrences(err, warning), 1u) << err;
            EXPECT_NE(err.find("][WARN] " + warning), std::string::npos) << err;
            EXPECT_EQ(err.find(password), std::string::npos) << err;
        }
    }
}

// A remote restore waiting on an SSH host that never answers shows its connection with
// the password masked; its password is for SSH, so there is no warning about -W.
TEST_F(HiddenPasswordE2e, RemoteRestoreConnectionPasswordIsMaskedWhileItWaits) {
    SilentPeer peer;
    const fs::path backups = tmp_ / "backups";
    fs::create_directories(backups);
    ASSERT_TRUE(dorvane::catalog::Catalog::load_or_create(backups, false, false).has_value());
    const std::string password(k_password);
    const std::string address = "@127.0.0.1:" + std::to_string(peer.port());
    const std::vector<std::string> args{"restore", "-B", backups.string(), "-i", "X", "-D", "/srv/data",
                                        "-C",      "nxd:" + password + address};
    // A user whose known_hosts file exists (and lists nothing): the link reads it first.
    const fs::path home = tmp_ / "home";
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "known_hosts").flush();
    Running program(args, tmp_ / "err", {"HOME=" + home.string()});
    ASSERT_TRUE(peer.wait_for_client(std::chrono::seconds(30))) << program.stop();

    std::vector<std::string> expected{DORVANE_BINARY};
    expected.insert(expected.end(), args.begin(), args.end());
    expected.back() = "nxd:" + std::string(password.size(), '*') + address;
    EXPECT_EQ(program.cmdline(), expected);
    const std::string err = program.stop();
    EXPECT_EQ(err.find(tolmen::Tolmen::tolmen("password_on_command_line_warning")), std::string::npos) << err;
}

}  // namespace
