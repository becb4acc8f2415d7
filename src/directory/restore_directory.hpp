// A directory that holds one backup's files.
//
// With `parallel` set, walks of this directory hand their entries to worker threads;
// without it they run entry by entry in the calling thread (a restore to a remote host).
#pragma once

#include "directory/directory.hpp"

namespace dorvane::directory::restore_directory {

class RestoreDir : public GenericDirectoryOps<RestoreDir> {
public:
    // Wraps a directory that the backup-directory check (which lists the tree) accepted.
    [[nodiscard]] static RestoreDir wrap_checked(Directory dir, bool parallel) {
        return RestoreDir(std::move(dir), parallel);
    }

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }
    [[nodiscard]] bool parallel() const { return parallel_; }
    // Keeps the path and drops `parallel`.
    [[nodiscard]] Directory into_directory() && { return std::move(inner_); }

private:
    RestoreDir(Directory dir, bool parallel) : inner_(std::move(dir)), parallel_(parallel) {}

    Directory inner_;
    bool parallel_;
};

}  // namespace dorvane::directory::restore_directory
