// A backup directory being deleted. It has no check of its own: the remove command
// opens the directory with `Directory::new_internal` (create allowed, mode 0750) and
// wraps it; its one operation of its own is the deleting walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>

#include "directory/directory.hpp"
#include "fs_utils/tree.hpp"
#include "progressbar.hpp"

namespace dorvane::directory::remove_directory {

class RemoveDir : public GenericDirectoryOps<RemoveDir> {
public:
    explicit RemoveDir(Directory dir) : inner_(std::move(dir)) {}

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }

    // Deletes the directory in the calling thread, entry by entry, each directory after
    // its contents and the directory itself last (`fs_utils::remove_tree`). Links are
    // unlinked, never followed. Each removed file or link advances the bar and
    // `removed_bytes` by its own length. The first failure ends the walk; what was
    // removed before stays removed.
    [[nodiscard]] std::expected<void, fs_utils::RemoveTreeError> try_parallel_walk_with(
        const progressbar::MaybeProgressBar& progress, std::atomic<std::uint64_t>& removed_bytes) const {
        return fs_utils::remove_tree(as_path(), progress, removed_bytes);
    }

private:
    Directory inner_;
};

}  // namespace dorvane::directory::remove_directory
