/*
 * Deletes a backup directory in stages, so that an interruption leaves a directory recognisable by
 * its name. The main path renames the directory to its marked name, syncs the parent, runs the
 * caller's record step and only then removes the contents. Leftovers of a deletion cut short are
 * found by a listing of the parent and removed by a separate call, which shares the uncounted
 * removal used for an old marked directory.
 */
#include "directory/remove_directory.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "errors/try.hpp"
#include "sys/sys.hpp"

namespace dorvane::directory::remove_directory {

namespace fs = std::filesystem;

namespace {

// The byte count goes into a local counter that is dropped, so these leftovers do not add to the
// caller's total or move its bar.
std::expected<void, fs_utils::RemoveTreeError> remove_silently(const fs::path& path) {
    std::atomic<std::uint64_t> removed{0};
    return fs_utils::remove_tree(path, progressbar::MaybeProgressBar::empty(), removed);
}

}  // namespace

fs::path marked_path(const fs::path& path) {
    fs::path marked = path;
    // += joins the mark to the last name without a separator: "/b/x" becomes "/b/x.removing", a
    // sibling in the same parent, so one sync of that parent covers the rename.
    marked += k_removal_mark;
    return marked;
}

std::expected<void, fs_utils::RemoveTreeError> RemoveDir::remove_marked(const progressbar::MaybeProgressBar& progress,
                                                                        std::atomic<std::uint64_t>& removed_bytes,
                                                                        const RecordStep& record) const {
    const fs::path marked = marked_path(as_path());
    // A directory cannot be renamed onto one that has entries, so an earlier leftover must go
    // first. lstat also sees a dangling link at that name.
    if (sys::lstat(marked)) {
        TRY(remove_silently(marked));
    }
    if (auto renamed = sys::rename(as_path(), marked); !renamed) {
        return std::unexpected(fs_utils::remove_dir_error(as_path(), std::move(renamed).error()));
    }
    // A bare relative name such as "x" has an empty parent path; its entry lives in the current
    // directory.
    const fs::path parent = as_path().has_parent_path() ? as_path().parent_path() : fs::path(".");
    if (auto synced = sys::fsync_dir(parent); !synced) {
        return std::unexpected(fs_utils::remove_dir_error(as_path(), std::move(synced).error()));
    }
    // An empty function counts as a saved record and is not called.
    if (!record || record()) {
        return fs_utils::remove_tree(marked, progress, removed_bytes);
    }
    // The record could not be saved: the space the contents take is freed for a second
    // try, while the marked directory keeps telling the next load to drop the record.
    std::vector<fs::path> entries;
    std::error_code ec;
    // Entries are collected before any is deleted, because whether an iterator sees changes made
    // to its directory during the walk is unspecified.
    for (fs::directory_iterator it(marked, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        return std::unexpected(fs_utils::remove_dir_error(marked, ::errors::IoError(ec.value(), marked)));
    }
    for (const fs::path& entry : entries) {
        TRY(fs_utils::remove_tree(entry, progress, removed_bytes));
    }
    // A second failed save still returns success: the contents are gone and the emptied marked
    // directory stays.
    if (!record()) {
        return {};
    }
    if (auto removed = sys::rmdir(marked); !removed) {
        return std::unexpected(fs_utils::remove_dir_error(marked, std::move(removed).error()));
    }
    return {};
}

std::vector<fs::path> marked_removals(const fs::path& dir) {
    std::vector<fs::path> marked;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The strict size test skips an entry named just ".removing", which has no directory name
        // before the mark.
        if (name.size() > k_removal_mark.size() && name.ends_with(k_removal_mark)) {
            // lstat keeps out a link to a directory, since the link's own type is tested.
            const auto status = sys::lstat(it->path());
            if (status && S_ISDIR(status->st_mode)) {
                marked.push_back(it->path());
            }
        }
    }
    return marked;
}

std::expected<void, fs_utils::RemoveTreeError> finish_removal(const fs::path& marked) {
    return remove_silently(marked);
}

}  // namespace dorvane::directory::remove_directory
