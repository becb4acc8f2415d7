#include "sys/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

namespace fs = std::filesystem;

namespace {

bool unsupported(int code) { return code == EINVAL || code == ENOSYS || code == ENOTSUP || code == EOPNOTSUPP; }

}  // namespace

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno == EEXIST) {
        return std::unexpected(IoError(EEXIST, to));
    }
    if (!unsupported(errno)) {
        return std::unexpected(IoError(errno, from));
    }
    // A hard link is refused when the name is taken; dropping the old name then
    // completes the move.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            return std::unexpected(IoError(errno, from));
        }
        return {};
    }
    if (errno == EEXIST) {
        return std::unexpected(IoError(EEXIST, to));
    }
    if (!unsupported(errno) && errno != EPERM) {
        return std::unexpected(IoError(errno, from));
    }
    struct ::stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        return std::unexpected(IoError(EEXIST, to));
    }
    return sys::rename(from, to);
}

}  // namespace sys
