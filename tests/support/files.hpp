// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::testing {

// The bytes of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Replaces the whole file with `content`, making missing parent directories. Failures
// are not reported: the test's own checks on the file catch them.
void write_file(const std::filesystem::path& path, std::string_view content);

// What is planted at a name a writer is about to make, to make it write outside its
// directory or wait: a symbolic link to a file outside, a second name of that file, a
// FIFO.
struct Planted {
    const char* name;
    // Plants the entry at `at`, pointing at or naming `outside`; false when refused.
    bool (*plant)(const std::filesystem::path& at, const std::filesystem::path& outside);
};

[[nodiscard]] const std::vector<Planted>& planted_entries();

}  // namespace dorvane::testing
