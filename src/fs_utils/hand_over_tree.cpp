/*
 * Changes the owner of a written tree, working downwards from open directory descriptors.
 * hand_over_tree takes the new owner from the status of the backups directory and returns success
 * at once when there is none to apply. Otherwise it walks the root with hand_over_directory, then
 * walks each entry of pg_tblspc as a tree of its own, since the first walk does not pass through
 * links. The first failure ends the work, and entries already handed over keep their new owner.
 */
#include "fs_utils/hand_over_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "errors/try.hpp"
#include "fs_utils/entry_owner.hpp"
#include "sys/at.hpp"
#include "sys/sys.hpp"

namespace dorvane::fs_utils {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, common_errors::Error>;

Result failed(const fs::path& path, int code) {
    return std::unexpected(common_errors::permission_set_error(path, errors::IoError(code, path)));
}

// Hands the open directory `fd` and everything below it over, links themselves
// included and never followed.
Result hand_over_directory(int fd, const fs::path& shown, const EntryOwner& owner) {
    if (::fchown(fd, owner.uid, owner.group) != 0) {
        return failed(shown, errno);
    }
    const auto names = sys::entry_names(fd, shown);
    if (!names) {
        return std::unexpected(common_errors::permission_set_error(shown, names.error()));
    }
    for (const std::string& name : *names) {
        const fs::path path = shown / name;
        struct ::stat status {};
        // The status is the entry's own, so a link to a directory is not S_ISDIR here and falls to
        // the last branch, which changes the link and not its target.
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return failed(path, errno);
        }
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW matters although the status said directory: if the name has become a link
            // since, the open fails instead of leading the walk out of the tree.
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                return failed(path, errno);
            }
            const sys::Fd held(child);
            TRY(hand_over_directory(held.get(), path, owner));
        } else if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
            // Another name of a file that may lie outside the copy (a restore makes no
            // hard links of its own): never handed over.
            continue;
        } else if (::fchownat(fd, name.c_str(), owner.uid, owner.group, AT_SYMLINK_NOFOLLOW) != 0) {
            return failed(path, errno);
        }
    }
    return {};
}

// Opens the directory `path` (a link naming it followed: the caller's choice).
std::expected<sys::Fd, common_errors::Error> open_directory(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(common_errors::permission_set_error(path, std::move(fd).error()));
    }
    return std::move(*fd);
}

}  // namespace

Result hand_over_tree(const fs::path& root, const fs::path& backups_dir) {
    const auto status = sys::stat(backups_dir);
    if (!status) {
        return {};
    }
    const auto owner = owner_for_entries_in(*status);
    if (!owner) {
        return {};
    }
    const sys::Fd fd = TRY(open_directory(root));
    TRY(hand_over_directory(fd.get(), root, *owner));
    // Each tablespace location, where its link leads.
    const fs::path links = root / "pg_tblspc";
    // Without a pg_tblspc directory there are no locations to visit, and the call ends in success.
    const int tblspc = ::openat(fd.get(), "pg_tblspc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (tblspc < 0) {
        return {};
    }
    const sys::Fd held(tblspc);
    const auto names = sys::entry_names(held.get(), links);
    if (!names) {
        return std::unexpected(common_errors::permission_set_error(links, names.error()));
    }
    for (const std::string& name : *names) {
        // O_NOFOLLOW is absent here: the first walk changed only the link itself, and this open
        // has to reach the directory it leads to.
        const int location = ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (location < 0) {
            return failed(links / name, errno);
        }
        const sys::Fd opened(location);
        TRY(hand_over_directory(opened.get(), links / name, *owner));
    }
    return {};
}

}  // namespace dorvane::fs_utils
