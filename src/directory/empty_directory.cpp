/*
 * Accepts a directory only after two steps in order: it is made or checked first and then listed,
 * so a missing path passes as a new, empty directory while one with contents is refused.
 */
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

}  // namespace dorvane::directory::empty_directory
