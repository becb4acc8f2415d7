// Small helpers shared by the archive tests: a temporary directory, whole-file
// reads and writes, running a shell command, and a snapshot of a tree.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace archive_test {

namespace fs = std::filesystem;

using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& command) {
    auto result = dorvane::testing::run_command({"/bin/sh", "-c", command});
    return {result.exit_code, std::move(result.out)};
}

inline std::string quote(const fs::path& path) { return fmt::format("'{}'", path.string()); }

// Every entry below a directory with its kind, permission bits, size and content
// (or link text), links not followed; for "nothing changed" checks.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct ::stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string desc = fmt::format("mode={:o}", st.st_mode);
        if (S_ISREG(st.st_mode)) {
            desc += fmt::format(" mtime={} data=", st.st_mtime) + read_file(it->path());
        } else if (S_ISLNK(st.st_mode)) {
            desc += " link=" + fs::read_symlink(it->path()).string();
        }
        out[fs::relative(it->path(), root).string()] = desc;
    }
    return out;
}

// Helpers visible to the python bodies: f (file), d (directory), l (symbolic link),
// h (hard link), dev (character device), fifo. OUT is the outside directory.
inline constexpr const char* k_tar_prelude = R"(
import io, sys, tarfile
def add(name, kind, data=b'', mode=0o644, link='', pax=None):
    i = tarfile.TarInfo(name); i.type = kind; i.mode = mode; i.linkname = link; i.size = len(data)
    if pax: i.pax_headers = pax
    t.addfile(i, io.BytesIO(data) if data else None)
f = lambda name, data=b'x', mode=0o644, pax=None: add(name, tarfile.REGTYPE, data, mode, pax=pax)
d = lambda name, mode=0o755: add(name, tarfile.DIRTYPE, mode=mode)
l = lambda name, link: add(name, tarfile.SYMTYPE, mode=0o777, link=link)
h = lambda name, link: add(name, tarfile.LNKTYPE, link=link)
dev = lambda name: add(name, tarfile.CHRTYPE)
fifo = lambda name: add(name, tarfile.FIFOTYPE)
)";

inline mode_t mode_of(const fs::path& path) {
    struct ::stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

}  // namespace archive_test
