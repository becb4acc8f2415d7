// Writing below a restore's target without following anything found in it.
//
// A restore fills an empty directory, but what it finds there while it works is not
// trusted: a link left by an earlier member of a chain (an archive entry), or one put
// there meanwhile, must not carry a write out of the target. `TargetTree` keeps the
// descriptors of the directories it made or opened below the target, each reached
// from its parent's descriptor without following a link, so that creating a file
// costs one call on the descriptor of its directory. A link or a file found where a
// directory belongs is replaced by a new directory; an entry found where a file is
// created is replaced by the new file (never truncated, so nothing is written
// through a link or into another name of a hard-linked file). The only links
// followed are the ones the restore makes itself for its tablespaces, directly in
// "pg_tblspc".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sys/sys.hpp"

namespace dorvane::fs_utils {

class TargetTree {
public:
    // Opens the target directory itself (a link naming the target is followed: the
    // caller chose that path).
    [[nodiscard]] static sys::Result<std::unique_ptr<TargetTree>> open(const std::filesystem::path& root);

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // The descriptor of the directory `relative` below the target (the empty path is
    // the target), made with `mode` where it is missing, together with its missing
    // parents. It stays open as long as the tree. Safe to call from several threads.
    [[nodiscard]] sys::Result<int> directory(const std::filesystem::path& relative, mode_t mode = 0700);

    // Creates the regular file `relative` for writing (`O_WRONLY` and `extra`), with
    // `mode`, replacing whatever non-directory is there. Its parent is made as
    // `directory` makes it.
    [[nodiscard]] sys::Result<sys::Fd> create_file(const std::filesystem::path& relative, mode_t mode,
                                                   int extra = 0);

    // Opens the existing regular file `relative` with `flags`: none when it is
    // missing. A link or anything but a regular file there is ELOOP.
    [[nodiscard]] sys::Result<std::optional<sys::Fd>> open_file(const std::filesystem::path& relative, int flags);

    // Removes the non-directory `relative`; a missing one is no error.
    [[nodiscard]] sys::Result<void> remove_file(const std::filesystem::path& relative);

private:
    TargetTree(std::filesystem::path root, sys::Fd fd);

    // `directory` with the lock held.
    [[nodiscard]] sys::Result<int> directory_locked(const std::filesystem::path& relative, mode_t mode);
    // Whether a link at `relative` is one the restore made and may be followed.
    [[nodiscard]] static bool followed_link(const std::filesystem::path& relative);

    std::filesystem::path root_;
    std::mutex mutex_;
    std::map<std::filesystem::path, sys::Fd> dirs_;  // "" is the target itself
};

}  // namespace dorvane::fs_utils
