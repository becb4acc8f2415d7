#include "sys/at.hpp"

#include <fcntl.h>
#include <unistd.h>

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

Result<Fd> open_beneath(int dir_fd, const fs::path& relative, int flags, const fs::path& shown) {
    if (relative.empty() || relative.is_absolute()) {
        return std::unexpected(IoError(EXDEV, shown));
    }
    std::optional<Fd> current;
    fs::path last;
    for (auto part = relative.begin(); part != relative.end();) {
        const fs::path name = *part;
        if (++part == relative.end()) {
            last = name;
            break;
        }
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            return std::unexpected(IoError(EXDEV, shown));
        }
        auto next = openat(current ? current->get() : dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!next) {
            return std::unexpected(IoError(next.error().code(), shown));
        }
        current = std::move(*next);
    }
    if (last.empty() || last == "..") {
        return std::unexpected(IoError(EXDEV, shown));
    }
    auto opened = openat(current ? current->get() : dir_fd, last, flags | O_NOFOLLOW);
    if (!opened) {
        return std::unexpected(IoError(opened.error().code(), shown));
    }
    return opened;
}

Result<fs::path> mkdtemp(const fs::path& name_template) {
    std::string buf = name_template.native();
    if (::mkdtemp(buf.data()) == nullptr) {
        return std::unexpected(last(name_template));
    }
    return fs::path(buf);
}

}  // namespace sys
