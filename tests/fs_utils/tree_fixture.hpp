// Small file trees for the file-layer tests: a temporary directory removed at the end,
// file and link makers, and a snapshot of a tree to compare two trees by.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace fs_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "dorvane-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] fs::path operator/(const fs::path& rest) const { return path_ / rest; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
