/*
 * Breaks archived paths at slashes and rebuilds them, either as a relative place below a target or
 * as text to compare. `clean` and `comparable` share `split`, which drops empty parts, so neither
 * sees doubled or trailing slashes; they differ in how they treat the root, "." and "..".
 */
#include "files/archive_file/entry_path.hpp"

#include <vector>

namespace dorvane::files::archive_file::entry_path {

namespace {

// The parts are views into `raw` and must not outlive it.
std::vector<std::string_view> split(std::string_view raw) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= raw.size()) {
        const std::size_t slash = raw.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? raw.size() : slash;
        if (end > start) {
            parts.push_back(raw.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::filesystem::path> clean(std::string_view raw) {
    std::filesystem::path out;
    for (const std::string_view part : split(raw)) {
        if (part == ".") {
            continue;
        }
        // Refused wherever it stands, even in "a/../b", which would stay inside.
        if (part == "..") {
            return std::nullopt;
        }
        out /= std::string(part);
    }
    return out;
}

std::string comparable(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + 1);
    const bool rooted = raw.starts_with('/');
    if (rooted) {
        out.push_back('/');
    }
    bool first = true;
    for (const std::string_view part : split(raw)) {
        // Only a leading "." of a relative path is a component of its own.
        if (part == "." && !(first && !rooted && raw.starts_with('.'))) {
            // A "." below a root or after the first part ends here: "/./a" gives "/a", and "././a"
            // gives "./a".
            first = false;
            continue;
        }
        if (!out.empty() && out.back() != '/') {
            out.push_back('/');
        }
        out.append(part.data(), part.size());
        first = false;
    }
    return out;
}

// An empty prefix matches the first component there is.
bool has_component_starting_with(const std::filesystem::path& path, std::string_view prefix) {
    for (const auto& part : path) {
        if (part.native().starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace dorvane::files::archive_file::entry_path
