// System calls relative to an open directory, and the other calls that extraction
// into a directory tree needs.
//
// Working from directory descriptors lets a caller walk a tree one component at a
// time and refuse symbolic links on the way, instead of handing the kernel a whole
// path that a link inside it could redirect. `shown` is the path that errors name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sys/file_owner.hpp"
#include "sys/sys.hpp"

namespace sys {

[[nodiscard]] Result<void> mkdirat(int dir_fd, const std::filesystem::path& name, mode_t mode,
                                   const std::filesystem::path& shown);
// The status of the entry itself (a symbolic link is not followed); none when it does not exist.
[[nodiscard]] Result<std::optional<struct ::stat>> lstatat(int dir_fd, const std::filesystem::path& name,
                                                           const std::filesystem::path& shown);
// Removes a file, link or other non-directory; with `directory` set, an empty directory.
[[nodiscard]] Result<void> unlinkat(int dir_fd, const std::filesystem::path& name, bool directory,
                                    const std::filesystem::path& shown);
[[nodiscard]] Result<void> symlinkat(const std::filesystem::path& target, int dir_fd,
                                     const std::filesystem::path& name, const std::filesystem::path& shown);
// A hard link of the entry itself (a symbolic link is linked, not followed).
[[nodiscard]] Result<void> linkat(int from_dir_fd, const std::filesystem::path& from_name, int to_dir_fd,
                                  const std::filesystem::path& to_name, const std::filesystem::path& shown);
// Renames an entry of one open directory to a name in another (the entry itself: a
// symbolic link is moved, not followed), replacing what stood at the new name.
[[nodiscard]] Result<void> renameat(int from_dir_fd, const std::filesystem::path& from_name, int to_dir_fd,
                                    const std::filesystem::path& to_name, const std::filesystem::path& shown);
// Sets the access and modification times of an open file, in whole seconds.
[[nodiscard]] Result<void> futimens(int fd, std::int64_t seconds, const std::filesystem::path& shown);
// Opens `relative` below the open directory `dir_fd` without following any symbolic
// link on the way, the last component with `flags | O_NOFOLLOW`: ELOOP for a link,
// ENOTDIR for a file where a directory is named. An absolute path, a ".." component or
// a trailing separator is refused with EXDEV: the result always lies below `dir_fd`.
// One openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where the kernel lacks it or
// refuses it (ENOSYS, EPERM from a system-call filter, EINVAL), a walk one component at a time, each directory opened with O_NOFOLLOW (a link met
// there is ELOOP or ENOTDIR).
[[nodiscard]] Result<Fd> open_beneath(int dir_fd, const std::filesystem::path& relative, int flags,
                                      const std::filesystem::path& shown);
// Opens `path` with `flags | O_NOFOLLOW` where no component of the whole path is a
// symbolic link (ELOOP otherwise; ".." is resolved as the kernel does), in one openat2
// with RESOLVE_NO_SYMLINKS. None where the kernel lacks or refuses openat2.
[[nodiscard]] std::optional<Result<Fd>> open_without_links(const std::filesystem::path& path, int flags,
                                                           const std::filesystem::path& shown);
// A second descriptor of the open file `fd` (close-on-exec).
[[nodiscard]] Result<Fd> duplicate(int fd, const std::filesystem::path& shown);
// The names of the entries of the open directory `dir_fd` but "." and "..", read
// through a descriptor of its own (the given one is left where it is).
[[nodiscard]] Result<std::vector<std::string>> entry_names(int dir_fd, const std::filesystem::path& shown);
// Makes a new directory with a unique name from a template ending in "XXXXXX".
[[nodiscard]] Result<std::filesystem::path> mkdtemp(const std::filesystem::path& name_template);

}  // namespace sys
