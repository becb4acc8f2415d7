// How archive entry paths are read and compared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::files::archive_file::entry_path {

// The place of an entry below a target: the archived path with its root and "."
// components dropped. None when a ".." component would climb out of the target.
// An empty result names the target itself.
[[nodiscard]] std::optional<std::filesystem::path> clean(std::string_view raw);

// A canonical text for comparing paths component by component: repeated and
// trailing separators and inner "." components do not count, a leading root or
// leading "." does. "base//1/1259/" and "base/1/1259" give the same text.
[[nodiscard]] std::string comparable(std::string_view raw);

// True when some component of the path starts with the given text.
[[nodiscard]] bool has_component_starting_with(const std::filesystem::path& path, std::string_view prefix);

}  // namespace dorvane::files::archive_file::entry_path
