#include "fs_utils/sync_tree.hpp"

#include <fcntl.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <oneapi/tbb/parallel_for_each.h>

#include "fs_utils/error.hpp"
#include "sys/sys.hpp"
#include "walk/parallel.hpp"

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
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    const fs::path parent = normal.parent_path();
    return sync_path(parent.empty() ? fs::path(".") : parent, true, true);
}

Nothing sync_dirs(const std::vector<std::string>& dirs) {
    std::mutex error_mutex;
    std::optional<common_errors::Error> first_error;
    tbb::parallel_for_each(dirs.begin(), dirs.end(), [&](const std::string& dir) {
        if (auto synced = sync_path(dir, true, true); !synced) {
            const std::lock_guard lock(error_mutex);
            if (!first_error) {
                first_error.emplace(std::move(synced).error());
            }
        }
    });
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    return {};
}

Nothing sync_tree(const fs::path& root, Links links) {
    std::mutex dirs_mutex;
    std::vector<std::string> dirs;
    auto walked = try_parallel_walk_with(root, links, walk::Mode::Parallel, [&](const walk::Item& item) -> Nothing {
        if (!item) {
            return std::unexpected(common_wd_error(item.error()));
        }
        if (item->is_dir()) {
            const std::lock_guard lock(dirs_mutex);
            dirs.push_back(item->path.native());  // entered, so a link to it was followed
            return {};
        }
        if (item->is_file()) {
            return sync_path(item->path, false, item->followed_link);
        }
        return {};
    });
    if (!walked) {
        return walked;
    }
    if (auto synced = sync_dirs(dirs); !synced) {
        return synced;
    }
    if (auto synced = sync_path(root, true, true); !synced) {
        return synced;
    }
    return sync_parent(root);
}

}  // namespace dorvane::fs_utils
