/*
 * Reads and writes whole files as raw bytes, and keeps a table of functions that plant an obstacle
 * at a path. File errors show as an empty string, an unchanged or missing file, or a false return.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace dorvane::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::error_code ignored;
    // A bare file name has no parent, and so nothing to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

const std::vector<Planted>& planted_entries() {
    namespace fs = std::filesystem;
    static const std::vector<Planted> entries = {
        {"symbolic link",
         [](const fs::path& at, const fs::path& outside) {
             std::error_code ec;
             fs::create_symlink(outside, at, ec);
             return !ec;
         }},
        {"hard link",
         [](const fs::path& at, const fs::path& outside) {
             std::error_code ec;
             // Unlike the symbolic link, this needs the outside file to exist already, on the same
             // file system.
             fs::create_hard_link(outside, at, ec);
             return !ec;
         }},
        {"FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; }},
    };
    return entries;
}

}  // namespace dorvane::testing
