#include "fs_utils/backup_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs_utils/error.hpp"
#include "sys/at.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

bool allowed_backup_entry(const walk::Entry& entry) {
    if (entry.is_dir() || entry.is_file()) {
        return true;
    }
    if (!entry.is_symlink() || entry.depth != 2) {
        return false;
    }
    return *entry.relative.begin() == "pg_tblspc";
}

std::expected<void, common_errors::Error> check_backup_entries(const fs::path& backup_dir) {
    walk::Walker walker(backup_dir, walk::Options{.follow_root_links = false});
    while (auto item = walker.next()) {
        if (!*item) {
            return std::unexpected(common_wd_error(std::move(*item).error()));
        }
        if (!allowed_backup_entry(**item)) {
            return std::unexpected(common_errors::backup_entry_refused((*item)->path));
        }
    }
    return {};
}

std::expected<sys::Fd, common_errors::Error> open_backup_file(const fs::path& backup_dir, const fs::path& path,
                                                             int flags) {
    const fs::path relative = path.lexically_relative(backup_dir);
    if (relative.empty() || *relative.begin() == "..") {
        return std::unexpected(common_errors::prefix_error(path, backup_dir));
    }
    const auto refused = [&](const errors::IoError& error) -> std::unexpected<common_errors::Error> {
        // ELOOP: a link where O_NOFOLLOW met it; ENOTDIR: a link or a file where a
        // directory is named; ENXIO: a socket.
        if (error.code() == ELOOP || error.code() == ENOTDIR || error.code() == ENXIO) {
            return std::unexpected(common_errors::backup_entry_refused(path));
        }
        return std::unexpected(common_errors::open_file_error(path, error));
    };
    auto root = sys::open(backup_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root) {
        return refused(errors::IoError(root.error().code(), backup_dir));
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores it.
    auto fd = sys::open_beneath(root->get(), relative, flags | O_NONBLOCK | O_NOCTTY, path);
    if (!fd) {
        return refused(fd.error());
    }
    auto status = sys::fstat(fd->get(), path);
    if (!status) {
        return std::unexpected(common_errors::metadata_error(path, std::move(status).error()));
    }
    if (!S_ISREG(status->st_mode)) {
        return std::unexpected(common_errors::backup_entry_refused(path));
    }
    if (::fcntl(fd->get(), F_SETFL, flags & ~O_ACCMODE & ~O_NONBLOCK) != 0) {
        return std::unexpected(common_errors::open_file_error(path, errors::IoError(errno, path)));
    }
    return std::move(*fd);
}

}  // namespace dorvane::fs_utils
