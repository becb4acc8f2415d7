/*
 * Renames a file, reporting EEXIST when the target name is taken. It tries renameat2 first, then a
 * hard link followed by an unlink, and last a look at the target followed by a plain rename. Each
 * step down is taken when the way before it is not supported. EEXIST is reported against the
 * target, other failures against the source.
 */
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
    return renameat_noreplace(AT_FDCWD, from, AT_FDCWD, to, from, to);
}

Result<void> renameat_noreplace(int from_dir, const fs::path& from_name, int to_dir, const fs::path& to_name,
                                const fs::path& from, const fs::path& to) {
    if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) {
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
    if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) == 0) {
        if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) {
            return std::unexpected(IoError(errno, from));
        }
        return {};
    }
    if (errno == EEXIST) {
        return std::unexpected(IoError(EEXIST, to));
    }
    // linkat answers EPERM for a directory or a file system without hard links, so that too leads
    // to the last way.
    if (!unsupported(errno) && errno != EPERM) {
        return std::unexpected(IoError(errno, from));
    }
    struct ::stat st {};
    // Links are not followed, so a dangling symlink counts as a taken name as well.
    if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return std::unexpected(IoError(EEXIST, to));
    }
    if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) {
        return std::unexpected(IoError(errno, from));
    }
    return {};
}

}  // namespace sys
