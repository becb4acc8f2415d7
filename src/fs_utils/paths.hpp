// Path helpers of the copy code: the part of a path below a root, and whether two
// directories nest.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "common_errors.hpp"
#include "errors/error.hpp"

namespace dorvane::fs_utils {

// `path` without the leading components of `root` (compared name by name, so "a//b"
// and "a/b/" are "a/b"); nothing when `path` does not begin with `root`.
[[nodiscard]] std::optional<std::filesystem::path> strip_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root);

// `path` made absolute, its links resolved as far as it exists; the rest, not made
// yet, as written (normalised). Two such paths nest exactly when their directories do,
// whichever links or relative names they were given with.
[[nodiscard]] std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether `inner` is `outer` or lies below it, compared name by name (see
// `strip_root`); give both as `resolved_path` makes them.
[[nodiscard]] bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The directory of `path` below `root`: base/1 for <root>/base/1/1259, the empty path
// for <root>/PG_VERSION. `PrefixError` with `root` when `path` is not below it,
// `ParentDirNotFound` when `path` is `root` itself.
[[nodiscard]] std::expected<std::filesystem::path, common_errors::Error> relative_parent_dir_path(
    const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace dorvane::fs_utils
