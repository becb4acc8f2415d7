// A backup directory being deleted, and the deletion every command uses for one.
//
// A backup directory is never deleted under its own name: it is renamed first to its
// marked name, the name followed by ".removing", and the rename is synced. A deletion
// cut short (a crash, a file that cannot be removed) therefore never leaves a
// half-deleted directory that still looks like the backup; the catalog load of a lock
// holder drops the record of a marked directory and finishes deleting it, so no
// directory stays behind that no command could delete. The caller's record of the
// backup is changed after the rename and before the first file goes, and the marked
// directory itself stays until that change is saved: a record that still names the
// backup always has its marked directory beside it, whenever the process dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "directory/directory.hpp"
#include "fs_utils/tree.hpp"
#include "progressbar.hpp"

namespace dorvane::directory::remove_directory {

// What follows the name of a directory whose deletion has begun.
inline constexpr std::string_view k_removal_mark = ".removing";

// `path` followed by the removal mark.
[[nodiscard]] std::filesystem::path marked_path(const std::filesystem::path& path);

// Changes and saves the record of the backup being deleted (dropped, or its failure
// noted); false when the save failed.
using RecordStep = std::function<bool()>;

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

    // Renames the directory to its marked name (a marked directory already there is
    // deleted first), syncs its parent, runs `record` (when given), then deletes it as
    // `try_parallel_walk_with` does. When `record` fails (a full file system has no
    // room for the catalog), the marked directory's contents are deleted, `record` is
    // run once more, and the emptied directory goes only when that succeeds; otherwise
    // it stays for the next lock holder, whose load drops the record. A rename that
    // fails is `RemoveDirError` with the directory's path, and `record` is not run.
    [[nodiscard]] std::expected<void, fs_utils::RemoveTreeError> remove_marked(
        const progressbar::MaybeProgressBar& progress, std::atomic<std::uint64_t>& removed_bytes,
        const RecordStep& record = {}) const;

private:
    Directory inner_;
};

// The directories directly in `dir` whose name carries the removal mark, left there
// by deletions cut short; nothing when `dir` cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path> marked_removals(const std::filesystem::path& dir);

// Deletes one directory that `marked_removals` found, links not followed.
[[nodiscard]] std::expected<void, fs_utils::RemoveTreeError> finish_removal(const std::filesystem::path& marked);

}  // namespace dorvane::directory::remove_directory
