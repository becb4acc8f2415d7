/*
 * Creates a uniquely named directory under /tmp and deletes its tree on destruction, first giving
 * the owner back access to the directories inside; an empty `path_` marks an object that owns
 * nothing.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace dorvane::testing {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + "XXXXXX";
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer ending in a zero byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = buf.data();
}

// Clearing the source leaves one owner, or the tree would be deleted twice.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    // A test may leave directories without write or search permission: give them
    // back to the owner first, or their contents would stay behind.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code kind;
        // `is_directory` follows links, so without the second test the mode of a directory outside
        // the tree could change. The mode is set before `increment` descends into the directory.
        if (it->is_directory(kind) && !it->is_symlink(kind)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, kind);
        }
    }
    fs::remove_all(path_, ec);
}

}  // namespace dorvane::testing
