/*
 * Changes the mode and ownership of an open file through its descriptor; the path argument serves
 * only the error.
 */
#include "sys/file_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

Result<void> fchmod(int fd, mode_t mode, const std::filesystem::path& path) {
    if (::fchmod(fd, mode) != 0) {
        return std::unexpected(IoError(errno, path));
    }
    return {};
}

Result<void> fchown(int fd, uid_t owner, gid_t group, const std::filesystem::path& path) {
    if (::fchown(fd, owner, group) != 0) {
        return std::unexpected(IoError(errno, path));
    }
    return {};
}

Result<void> fchown_path(int fd, uid_t owner, gid_t group, const std::filesystem::path& path) {
    // The empty name with AT_EMPTY_PATH acts on fd itself, which also works for an O_PATH
    // descriptor, where fchown fails with EBADF.
    if (::fchownat(fd, "", owner, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(IoError(errno, path));
    }
    return {};
}

}  // namespace sys
