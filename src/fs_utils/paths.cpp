#include "fs_utils/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "errors/try.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

// The names of a path, without empty trailing names and "." components.
std::vector<fs::path> names(const fs::path& path) {
    std::vector<fs::path> out;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") {
            continue;
        }
        out.push_back(part);
    }
    return out;
}

}  // namespace

std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
    const std::vector<fs::path> path_names = names(path);
    const std::vector<fs::path> root_names = names(root);
    if (root_names.size() > path_names.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < root_names.size(); ++i) {
        if (path_names[i] != root_names[i]) {
            return std::nullopt;
        }
    }
    fs::path rest;
    for (std::size_t i = root_names.size(); i < path_names.size(); ++i) {
        rest /= path_names[i];
    }
    return rest;
}

fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    auto result = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : result;
}

bool is_within(const fs::path& inner, const fs::path& outer) { return strip_root(inner, outer).has_value(); }

std::expected<fs::path, common_errors::Error> relative_parent_dir_path(const fs::path& path, const fs::path& root) {
    const std::optional<fs::path> rest = strip_root(path, root);
    if (!rest) {
        return std::unexpected(common_errors::prefix_error(root, path));
    }
    if (rest->empty()) {
        return std::unexpected(common_errors::parent_dir_not_found(*rest));
    }
    return rest->parent_path();
}

std::expected<void, errors::IoError> make_dirs(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        return {};
    }
    const int code = errno;
    if (code == EEXIST) {
        struct ::stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return std::unexpected(errors::IoError(ENOTDIR, path));
    }
    if (code != ENOENT) {
        return std::unexpected(errors::IoError(code, path));
    }
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) {
        return std::unexpected(errors::IoError(code, path));
    }
    if (auto made = make_dirs(parent, mode); !made) {
        return made;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(errors::IoError(errno, path));
    }
    return {};
}

std::expected<void, errors::IoError> make_dirs_beneath(const fs::path& root, const fs::path& path, mode_t mode) {
    const std::optional<fs::path> rest = strip_root(path, root);
    if (!rest) {
        return std::unexpected(errors::IoError(EXDEV, path));
    }
    TRY(make_dirs(root, mode));
    fs::path made = root;
    for (const fs::path& name : *rest) {
        made /= name;
        if (::mkdir(made.c_str(), mode) == 0) {
            continue;
        }
        const int code = errno;
        struct ::stat st {};
        if (code != EEXIST) {
            return std::unexpected(errors::IoError(code, made));
        }
        if (::lstat(made.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return std::unexpected(errors::IoError(ENOTDIR, made));
        }
    }
    return {};
}

}  // namespace dorvane::fs_utils
