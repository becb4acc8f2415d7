// Renaming that never replaces what is already at the new name.
#pragma once

#include <filesystem>

#include "sys/sys.hpp"

namespace sys {

// Moves `from` to `to` in one step unless `to` exists, in which case nothing changes
// and the error is EEXIST with the path `to`. Where the file system cannot refuse
// atomically (no RENAME_NOREPLACE and no hard links), the existence of `to` is checked
// just before a plain rename.
[[nodiscard]] Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for the entry `from_name` of the open directory `from_dir`, moved to
// `to_name` in `to_dir` (the entries themselves: no link is followed); `from` and `to`
// are the paths errors name.
[[nodiscard]] Result<void> renameat_noreplace(int from_dir, const std::filesystem::path& from_name, int to_dir,
                                              const std::filesystem::path& to_name, const std::filesystem::path& from,
                                              const std::filesystem::path& to);

}  // namespace sys
