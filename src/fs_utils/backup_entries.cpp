#include "fs_utils/backup_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "fs_utils/error.hpp"
#include "fs_utils/skip_rules.hpp"
#include "sys/at.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

// Whether a directory at `relative` stands where the server opens a file of that
// name: a relation's file (its name begins with a digit) or a database's fixed files.
// Any other directory there, and anything below it, the server never reads.
bool in_place_of_a_file(const fs::path& relative) {
    if (!is_relation_file_place(relative) || is_temporary(relative)) {
        return false;
    }
    const std::string name = relative.filename().native();
    return (!name.empty() && name.front() >= '0' && name.front() <= '9') || name == "PG_VERSION" ||
           name == "pg_filenode.map" || name == "pg_internal.init" || name == "pg_control";
}

}  // namespace

bool allowed_backup_entry(const fs::path& relative, walk::FileType type) {
    switch (type) {
        case walk::FileType::Regular: return !relative.empty();
        case walk::FileType::Directory: return !in_place_of_a_file(relative);
        case walk::FileType::Symlink:
        case walk::FileType::Other: return false;
    }
    return false;
}

common_errors::Error refused_backup_entry(const walk::Entry& entry) {
    return entry.is_dir() ? common_errors::backup_directory_refused(entry.path)
                          : common_errors::backup_entry_refused(entry.path);
}

std::expected<void, common_errors::Error> check_backup_entries(const fs::path& backup_dir) {
    walk::Walker walker(backup_dir, walk::Options{.follow_root_links = false});
    while (auto item = walker.next()) {
        if (!*item) {
            return std::unexpected(common_wd_error(std::move(*item).error()));
        }
        if (!allowed_backup_entry((*item)->relative, (*item)->type)) {
            return std::unexpected(refused_backup_entry(**item));
        }
    }
    return {};
}

std::expected<OpenedBackupFile, common_errors::Error> open_backup_file_with_status(const fs::path& backup_dir,
                                                                                  const fs::path& path, int flags) {
    const fs::path relative = path.lexically_relative(backup_dir);
    if (relative.empty() || *relative.begin() == "..") {
        return std::unexpected(common_errors::prefix_error(path, backup_dir));
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores it.
    const int open_flags = flags | O_NONBLOCK | O_NOCTTY;
    std::optional<sys::Fd> fd;
    // Most often nothing on the whole path is a link: one open of it that follows none
    // settles it. A ".." below the backup directory, or any failure (a link above the
    // backup directory too), takes the open from the backup directory's descriptor,
    // which gives each refusal its exact error.
    const bool dot_dot = std::any_of(relative.begin(), relative.end(), [](const fs::path& name) { return name == ".."; });
    if (!dot_dot) {
        if (auto whole = sys::open_without_links(backup_dir / relative, open_flags, path); whole && *whole) {
            fd = std::move(**whole);
        }
    }
    // ELOOP: a link where O_NOFOLLOW met it; ENOTDIR: a link or a file where a directory
    // is named; ENXIO: a socket.
    const auto refused = [](const fs::path& entry, const errors::IoError& error) -> std::unexpected<common_errors::Error> {
        if (error.code() == ELOOP || error.code() == ENOTDIR || error.code() == ENXIO) {
            return std::unexpected(common_errors::backup_entry_refused(entry));
        }
        return std::unexpected(common_errors::open_file_error(entry, error));
    };
    if (!fd) {
        auto root = sys::open(backup_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!root) {
            return refused(backup_dir, root.error());
        }
        auto beneath = sys::open_beneath(root->get(), relative, open_flags, path);
        if (!beneath) {
            return refused(path, beneath.error());
        }
        fd = std::move(*beneath);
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
    return OpenedBackupFile{std::move(*fd), *status};
}

std::expected<sys::Fd, common_errors::Error> open_backup_file(const fs::path& backup_dir, const fs::path& path,
                                                             int flags) {
    auto opened = open_backup_file_with_status(backup_dir, path, flags);
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    return std::move(opened->fd);
}

std::expected<sys::Fd, common_errors::Error> open_backup_file_to_write(const fs::path& backup_dir,
                                                                      const fs::path& path, int flags) {
    auto opened = open_backup_file_with_status(backup_dir, path, flags);
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    if (opened->status.st_nlink > 1) {
        return std::unexpected(common_errors::backup_file_hard_linked(path));
    }
    return std::move(opened->fd);
}

}  // namespace dorvane::fs_utils
