// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dorvane::testing {

// The bytes of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Replaces the whole file with `content`, making missing parent directories. Failures
// are not reported: the test's own checks on the file catch them.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace dorvane::testing
