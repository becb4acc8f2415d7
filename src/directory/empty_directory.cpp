#include "directory/empty_directory.hpp"

namespace dorvane::directory::empty_directory {

std::expected<EmptyDir, Error> EmptyDir::with_mode(std::filesystem::path path, mode_t mode) {
    auto dir = Directory::new_internal(std::move(path), true, mode);
    if (!dir) {
        return std::unexpected(std::move(dir).error());
    }
    auto list = fs_utils::directory_names(dir->as_path(), false);
    if (!list) {
        return std::unexpected(common_error(std::move(list).error()));
    }
    if (!list->empty()) {
        return std::unexpected(invalid_empty_dir(dir->as_path()));
    }
    return EmptyDir(std::move(*dir));
}

std::expected<EmptyDir, Error> EmptyDir::new_remote(std::filesystem::path path, files::RemoteTarget& remote) {
    auto exists = remote.check_dir(path);
    if (!exists) {
        return std::unexpected(remote_error(std::move(exists).error()));
    }
    if (!*exists) {
        if (auto made = remote.create_path(path, 0700); !made) {
            return std::unexpected(remote_error(std::move(made).error()));
        }
    }
    auto empty = remote.check_dir_empty(path);
    if (!empty) {
        return std::unexpected(remote_error(std::move(empty).error()));
    }
    if (!*empty) {
        return std::unexpected(remote_dir_not_empty(path));
    }
    return EmptyDir(Directory::new_stub(std::move(path)));
}

}  // namespace dorvane::directory::empty_directory
