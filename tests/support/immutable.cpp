/*
 * Switches a path's immutable flag by reading its inode flags, changing one bit and writing them
 * back.
 */
#include "support/immutable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace dorvane::testing {

bool set_immutable(const std::filesystem::path& path, bool on) {
    // Read-only opens a directory as well as a file.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The other flags go back as they were read, so only this attribute changes.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace dorvane::testing
