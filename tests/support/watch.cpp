/*
 * Wraps one inotify descriptor and turns its raw records into events. Adding a directory stores
 * its path under the watch descriptor the kernel returns, and waiting uses that map to name the
 * directory of each record. Watches must be added before the changes of interest happen, since
 * earlier ones are not reported.
 */
#include "support/watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <system_error>

namespace dorvane::testing {

namespace fs = std::filesystem;

DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_CLOEXEC)) {}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool DirectoryWatch::add(const fs::path& dir, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) {
        return false;
    }
    dirs_[wd] = dir;
    return true;
}

bool DirectoryWatch::add_tree(const fs::path& root, std::uint32_t mask) {
    bool all = add(root, mask);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // is_directory follows links, so the second test is what keeps linked directories out.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            // add stands first so that it still runs after an earlier failure.
            all = add(it->path(), mask) && all;
        }
    }
    return all && !ec;
}

bool DirectoryWatch::wait_for(const std::function<bool(const Event&)>& wanted, const std::function<bool()>& give_up) {
    alignas(inotify_event) char buffer[64 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (polled < 0) {
            return false;
        }
        // give_up is asked only after 100 ms without an event; a steady stream of events ends by a
        // match or the deadline.
        if (polled == 0) {
            if (give_up && give_up()) {
                return false;
            }
            continue;
        }
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: len counts the name with its padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
            const auto dir = dirs_.find(raw->wd);
            const Event event{dir != dirs_.end() ? dir->second : fs::path(), raw->mask,
                              raw->len > 0 ? std::string(raw->name) : std::string()};
            if (wanted(event)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace dorvane::testing
