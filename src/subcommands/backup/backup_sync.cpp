#include "subcommands/backup/backup_sync.hpp"

#include <fcntl.h>

#include "fs_utils/error.hpp"
#include "fs_utils/walks.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::backup::backup_sync {

namespace fs = std::filesystem;

namespace {

std::expected<void, common_errors::Error> sync_one(const fs::path& path, bool is_dir) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (is_dir ? O_DIRECTORY : 0);
    auto fd = sys::open(path, flags);
    if (!fd) {
        return std::unexpected(common_errors::flush_error(path, std::move(fd).error()));
    }
    if (auto synced = sys::fsync(fd->get(), path); !synced) {
        return std::unexpected(common_errors::flush_error(path, std::move(synced).error()));
    }
    return {};
}

}  // namespace

std::expected<void, common_errors::Error> sync_backup_dir(const fs::path& dir) {
    auto walked = fs_utils::try_parallel_walk_with(
        dir, fs_utils::Links::NotFollowed, walk::Mode::Parallel,
        [](const walk::Item& item) -> std::expected<void, common_errors::Error> {
            if (!item) {
                return std::unexpected(fs_utils::common_wd_error(item.error()));
            }
            if (item->is_file() || item->is_dir()) {
                return sync_one(item->path, item->is_dir());
            }
            return {};
        });
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    if (auto synced = sync_one(dir, true); !synced) {
        return synced;
    }
    fs::path normal = dir.lexically_normal();
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    const fs::path parent = normal.parent_path();
    return sync_one(parent.empty() ? fs::path(".") : parent, true);
}

}  // namespace dorvane::subcommands::backup::backup_sync
