// Small file trees for the file-layer tests: the shared temporary directory and file
// helpers, and a snapshot of a tree to compare two trees by.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs_test {

namespace fs = std::filesystem;

using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// Each entry below a root: "d <mode>" for a directory, "f <mode> <content>" for a file,
// "l <target>" for a link that is not followed.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& root, bool follow_links) {
    Snapshot out;
    auto options = follow_links ? fs::directory_options::follow_directory_symlink : fs::directory_options::none;
    for (auto it = fs::recursive_directory_iterator(root, options); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string key = path.lexically_relative(root).string();
        struct ::stat st {};
        if (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) {
            out[key] = "?";
            continue;
        }
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            out[key] = "d " + mode;
        } else if (S_ISREG(st.st_mode)) {
            out[key] = "f " + mode + " " + read_file(path);
        } else if (S_ISLNK(st.st_mode)) {
            out[key] = "l " + fs::read_symlink(path).string();
        } else {
            out[key] = "o";
        }
    }
    return out;
}

}  // namespace fs_test
