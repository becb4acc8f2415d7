/*
 * Compares and cuts paths as sequences of names, without opening anything. strip_root does the
 * comparison, and is_within and relative_parent_dir_path only interpret its answer. A ".." counts
 * there as an ordinary name, so paths that may hold links or ".." need resolved_path first.
 */
#include "fs_utils/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>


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
    // Equal paths leave this empty, which is still a match and not nullopt: "/a/b" under "/a"
    // gives "b", "/a" under "/a" gives "".
    fs::path rest;
    for (std::size_t i = root_names.size(); i < path_names.size(); ++i) {
        rest /= path_names[i];
    }
    return rest;
}

fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    auto result = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // If resolving fails, for example at a directory that may not be searched, the path is only
    // normalised as text, and the caller is not told.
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

}  // namespace dorvane::fs_utils
