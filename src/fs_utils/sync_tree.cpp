/*
 * Forces files, directories and whole trees to disk and turns each failure into a FlushError with
 * the path concerned. sync_tree flushes the file system through the root's descriptor, then syncs
 * the root, and ends in sync_parent, which uses sync_path on the directory above. The first
 * failing step ends the sequence, so success means that all of them succeeded.
 */
#include "fs_utils/sync_tree.hpp"

#include <fcntl.h>

#include "sys/sys.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

using Nothing = std::expected<void, common_errors::Error>;

Nothing sync_path(const fs::path& path, bool is_dir, bool follow_link) {
    const int flags = O_RDONLY | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0) | (follow_link ? 0 : O_NOFOLLOW);
    auto fd = sys::open(path, flags);
    if (!fd) {
        return std::unexpected(common_errors::flush_error(path, std::move(fd).error()));
    }
    if (auto synced = sys::fsync(fd->get(), path); !synced) {
        return std::unexpected(common_errors::flush_error(path, std::move(synced).error()));
    }
    return {};
}

Nothing sync_parent(const fs::path& dir) {
    fs::path normal = dir.lexically_normal();
    // "a/b/" has no final name, and its parent_path would be "a/b" itself. Dropping the trailing
    // slash first makes the parent below come out as "a".
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    const fs::path parent = normal.parent_path();
    // A bare name such as "copy" has an empty parent, which means the working directory. The
    // parent may be reached through a link, so links are followed here.
    return sync_path(parent.empty() ? fs::path(".") : parent, true, true);
}

Nothing sync_tree(const fs::path& root) {
    auto fd = sys::open(root, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(common_errors::flush_error(root, std::move(fd).error()));
    }
    return sync_tree(fd->get(), root);
}

Nothing sync_tree(int fd, const fs::path& root) {
    if (auto synced = sys::syncfs(fd, root); !synced) {
        return std::unexpected(common_errors::flush_error(root, std::move(synced).error()));
    }
    // The root and its parent again by name: the parent may lie on another file system.
    if (auto synced = sys::fsync(fd, root); !synced) {
        return std::unexpected(common_errors::flush_error(root, std::move(synced).error()));
    }
    return sync_parent(root);
}

}  // namespace dorvane::fs_utils
