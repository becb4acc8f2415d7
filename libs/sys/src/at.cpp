#include "sys/at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace sys {

namespace fs = std::filesystem;

namespace {

IoError last(const fs::path& path) { return IoError(errno, path); }

}  // namespace

Result<void> mkdirat(int dir_fd, const fs::path& name, mode_t mode, const fs::path& shown) {
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0) {
        return std::unexpected(last(shown));
    }
    return {};
}

Result<std::optional<struct ::stat>> lstatat(int dir_fd, const fs::path& name, const fs::path& shown) {
    struct ::stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(last(shown));
    }
    return st;
}

Result<Fd> duplicate(int fd, const fs::path& shown) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(last(shown));
    }
    return Fd(copy);
}

Result<std::vector<std::string>> entry_names(int dir_fd, const fs::path& shown) {
    const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        return std::unexpected(last(shown));
    }
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        const int code = errno;
        ::close(own);
        return std::unexpected(IoError(code, shown));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const struct ::dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) {
        return std::unexpected(IoError(code, shown));
    }
    return names;
}

Result<void> unlinkat(int dir_fd, const fs::path& name, bool directory, const fs::path& shown) {
    if (::unlinkat(dir_fd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
        return std::unexpected(last(shown));
    }
    return {};
}

Result<void> symlinkat(const fs::path& target, int dir_fd, const fs::path& name, const fs::path& shown) {
    if (::symlinkat(target.c_str(), dir_fd, name.c_str()) != 0) {
        return std::unexpected(last(shown));
    }
    return {};
}

Result<void> linkat(int from_dir_fd, const fs::path& from_name, int to_dir_fd, const fs::path& to_name,
                    const fs::path& shown) {
    if (::linkat(from_dir_fd, from_name.c_str(), to_dir_fd, to_name.c_str(), 0) != 0) {
        return std::unexpected(last(shown));
    }
    return {};
}

Result<void> renameat(int from_dir_fd, const fs::path& from_name, int to_dir_fd, const fs::path& to_name,
                      const fs::path& shown) {
    if (::renameat(from_dir_fd, from_name.c_str(), to_dir_fd, to_name.c_str()) != 0) {
        return std::unexpected(last(shown));
    }
    return {};
}

Result<void> futimens(int fd, std::int64_t seconds, const fs::path& shown) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::futimens(fd, times) != 0) {
        return std::unexpected(last(shown));
    }
    return {};
}

namespace {

// Whether the kernel has openat2; learnt at the first call that finds it missing.
std::atomic<bool> g_no_openat2{false};

// Whether a plain openat2 of the working directory is refused with EPERM, as a
// system-call filter refuses a call it does not know.
bool openat2_filtered() {
    struct ::open_how how {};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC);
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return false;
    }
    return errno == EPERM;
}

// openat2 with `resolve`: none when the kernel lacks it or refuses it (ENOSYS, EPERM,
// EINVAL), the descriptor or its error otherwise.
std::optional<Result<Fd>> openat2(int dir_fd, const fs::path& path, int flags, std::uint64_t resolve,
                                  const fs::path& shown) {
    if (g_no_openat2.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    struct ::open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = resolve;
    for (int raced = 0;;) {
        const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return Result<Fd>(Fd(static_cast<int>(fd)));
        }
        // EAGAIN: a rename or mount raced with the lookup; it is tried again a few times.
        if (errno == EINTR || (errno == EAGAIN && ++raced < 8)) {
            continue;
        }
        if (errno == ENOSYS) {
            g_no_openat2.store(true, std::memory_order_relaxed);
            return std::nullopt;
        }
        // A system-call filter (a container runtime, a service manager) may answer
        // EPERM for a call it does not know, and an older kernel answers EINVAL for
        // flags it lacks: the walk gives the answer instead. A filter answers so for
        // every call: once a plain openat2 of "." is refused as well, it is not tried
        // again.
        if (errno == EPERM || errno == EINVAL) {
            if (errno == EPERM && openat2_filtered()) {
                g_no_openat2.store(true, std::memory_order_relaxed);
            }
            return std::nullopt;
        }
        return Result<Fd>(std::unexpected(last(shown)));
    }
}

// The same walk where the kernel lacks openat2: one component at a time, each
// directory with O_NOFOLLOW, its descriptor kept only until the next one is open.
Result<Fd> open_beneath_walk(int dir_fd, const fs::path& relative, int flags, const fs::path& shown) {
    std::optional<Fd> current;
    fs::path final_name;
    for (auto part = relative.begin(); part != relative.end();) {
        const fs::path name = *part;
        if (++part == relative.end()) {
            final_name = name;
            break;
        }
        if (name.empty() || name == ".") {
            continue;
        }
        auto next = openat(current ? current->get() : dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!next) {
            return std::unexpected(IoError(next.error().code(), shown));
        }
        current = std::move(*next);
    }
    auto opened = openat(current ? current->get() : dir_fd, final_name, flags | O_NOFOLLOW);
    if (!opened) {
        return std::unexpected(IoError(opened.error().code(), shown));
    }
    return opened;
}

}  // namespace

Result<Fd> open_beneath(int dir_fd, const fs::path& relative, int flags, const fs::path& shown) {
    if (relative.empty() || relative.is_absolute()) {
        return std::unexpected(IoError(EXDEV, shown));
    }
    // Refused by the names alone, as the walk below would: any ".." (even one that stays
    // below), and a path ending in a separator.
    for (const fs::path& name : relative) {
        if (name == "..") {
            return std::unexpected(IoError(EXDEV, shown));
        }
    }
    if (relative.filename().empty()) {
        return std::unexpected(IoError(EXDEV, shown));
    }
    if (auto opened = openat2(dir_fd, relative, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, shown)) {
        return std::move(*opened);
    }
    return open_beneath_walk(dir_fd, relative, flags, shown);
}

std::optional<Result<Fd>> open_without_links(const fs::path& path, int flags, const fs::path& shown) {
    return openat2(AT_FDCWD, path, flags, RESOLVE_NO_SYMLINKS, shown);
}

Result<fs::path> mkdtemp(const fs::path& name_template) {
    std::string buf = name_template.native();
    if (::mkdtemp(buf.data()) == nullptr) {
        return std::unexpected(last(name_template));
    }
    return fs::path(buf);
}

}  // namespace sys
