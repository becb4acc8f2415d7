// The immutable attribute of a file or directory: what tests set to make an unlink or
// a deletion fail part-way on a real file system.
#pragma once

#include <filesystem>

namespace dorvane::testing {

// Sets or clears the immutable attribute; false where the file system or the
// process's privileges do not allow it.
bool set_immutable(const std::filesystem::path& path, bool on);

}  // namespace dorvane::testing
