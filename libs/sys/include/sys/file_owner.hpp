// Mode and owner of an open file, for code that replaces a file by a new one and
// must hand the new one the old one's permissions.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "sys/sys.hpp"

namespace sys {

[[nodiscard]] Result<void> fchmod(int fd, mode_t mode, const std::filesystem::path& path = {});
[[nodiscard]] Result<void> fchown(int fd, uid_t owner, gid_t group, const std::filesystem::path& path = {});
// The owner of the entry `fd` was opened on with O_PATH (a symbolic link itself, never
// what it leads to).
[[nodiscard]] Result<void> fchown_path(int fd, uid_t owner, gid_t group, const std::filesystem::path& path = {});

}  // namespace sys
