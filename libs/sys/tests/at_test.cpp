// Opening below a directory follows no link and never leaves the directory, the same
// with openat2 and with the component walk a kernel without it gets.
#include "sys/at.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// What each path below the tree gives: 0 for an opened regular file or FIFO, else the errno.
struct Case {
    const char* relative;
    int error;
};

// The tree: a/b/file, a/fifo, a/link-file -> b/file, link-dir -> a, and outside/secret
// next to the tree.
void make_tree(const fs::path& top) {
    fs::create_directories(top / "tree/a/b");
    fs::create_directories(top / "outside");
    std::ofstream(top / "tree/a/b/file") << "inside";
    std::ofstream(top / "outside/secret") << "outside";
    ASSERT_EQ(::mkfifo((top / "tree/a/fifo").c_str(), 0600), 0);
    fs::create_symlink("b/file", top / "tree/a/link-file");
    fs::create_directory_symlink("a", top / "tree/link-dir");
    fs::create_directory_symlink(top / "outside", top / "tree/a/link-out");
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"a/b/file", 0},
        {"./a/b/file", 0},
        {"a/fifo", 0},  // O_NONBLOCK: no wait for a writer
        {"a/link-file", ELOOP},
        {"a/b/file/x", ENOTDIR},
        {"a/b/missing", ENOENT},
        {"../outside/secret", EXDEV},
        {"a/../a/b/file", EXDEV},
        {"a/b/", EXDEV},
        {"", EXDEV},
    };
    return table;
}

// The cases that went otherwise, one line each.
std::vector<std::string> mismatches(const fs::path& tree) {
    std::vector<std::string> wrong;
    const int dir = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto check = [&](const fs::path& relative, int expected) {
        auto opened = sys::open_beneath(dir, relative, O_RDONLY | O_NONBLOCK, relative);
        const int got = opened ? 0 : opened.error().code();
        if (got != expected) {
            wrong.push_back(relative.string() + ": errno " + std::to_string(got) + ", expected " +
                            std::to_string(expected));
        }
    };
    for (const Case& c : cases()) {
        check(c.relative, c.error);
    }
    check(tree / "a/b/file", EXDEV);  // absolute
    // A link on the way is refused too: ELOOP from openat2, ELOOP or ENOTDIR from the walk.
    for (const char* relative : {"link-dir/b/file", "a/link-out/secret"}) {
        auto opened = sys::open_beneath(dir, relative, O_RDONLY, relative);
        if (opened || (opened.error().code() != ELOOP && opened.error().code() != ENOTDIR)) {
            wrong.push_back(std::string(relative) + ": not refused as a link");
        }
    }
    ::close(dir);
    return wrong;
}

// Makes openat2 fail with `error` in this process: ENOSYS as on a kernel without it,
// EPERM as under a system-call filter that refuses calls it does not know.
bool block_openat2(int error) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
    program.filter = filter;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(OpenBeneath, NoLinkFollowedNothingOutsideWithOpenat2AndWithoutIt) {
    dorvane::testing::TempDir top;
    make_tree(top.path());
    const fs::path tree = top / "tree";

    for (const std::string& line : mismatches(tree)) {
        ADD_FAILURE() << "openat2: " << line;
    }

    // The same cases in a child whose kernel calls refuse openat2, as a kernel without
    // it does and as a system-call filter does.
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error == ENOSYS ? "ENOSYS" : "EPERM");
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            std::string report;
            if (!block_openat2(error)) {
                report = "could not block openat2\n";
            } else if (::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != error) {
                report = "openat2 still answers\n";
            } else {
                for (const std::string& line : mismatches(tree)) {
                    report += line + "\n";
                }
            }
            const bool written = ::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        std::string report;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            report.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(report, "") << "without openat2";
    }
}

}  // namespace
