#include "fs_utils/target_tree.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <mutex>

#include "errors/try.hpp"
#include "sys/at.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

// `relative` without "." components and trailing separators: the key of a directory.
fs::path normal(const fs::path& relative) {
    fs::path clean;
    for (const fs::path& name : relative) {
        if (!name.empty() && name != ".") {
            clean /= name;
        }
    }
    return clean;
}

sys::Result<sys::Fd> open_dir(int parent, const fs::path& name, bool follow, const fs::path& shown) {
    auto fd = sys::openat(parent, name, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
    if (!fd) {
        return std::unexpected(errors::IoError(fd.error().code(), shown));
    }
    return fd;
}

// The tree keeps a descriptor per directory of the target (a cluster with many
// databases has many): the soft limit on open files is raised to the hard one.
void raise_open_file_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct ::rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

}  // namespace

TargetTree::TargetTree(fs::path root, sys::Fd fd) : root_(std::move(root)) { dirs_.emplace(fs::path(), std::move(fd)); }

sys::Result<std::unique_ptr<TargetTree>> TargetTree::open(const fs::path& root) {
    raise_open_file_limit();
    auto fd = TRY(sys::open(root, O_RDONLY | O_DIRECTORY));
    return std::unique_ptr<TargetTree>(new TargetTree(root, std::move(fd)));
}

bool TargetTree::followed_link(const fs::path& relative) {
    return std::distance(relative.begin(), relative.end()) == 2 && *relative.begin() == "pg_tblspc";
}

sys::Result<int> TargetTree::directory(const fs::path& relative, mode_t mode) {
    std::lock_guard lock(mutex_);
    return directory_locked(normal(relative), mode);
}

sys::Result<int> TargetTree::directory_locked(const fs::path& relative, mode_t mode) {
    if (auto found = dirs_.find(relative); found != dirs_.end()) {
        return found->second.get();
    }
    const int parent = TRY(directory_locked(relative.parent_path(), mode));
    const fs::path name = relative.filename();
    const fs::path shown = root_ / relative;
    auto fd = open_dir(parent, name, false, shown);
    if (!fd && fd.error().code() == ENOENT) {
        if (auto made = sys::mkdirat(parent, name, mode, shown); !made && made.error().code() != EEXIST) {
            return std::unexpected(made.error());
        }
        fd = open_dir(parent, name, false, shown);
    }
    if (!fd && (fd.error().code() == ELOOP || fd.error().code() == ENOTDIR)) {
        if (followed_link(relative)) {
            fd = open_dir(parent, name, true, shown);
        } else {
            // A link or a file where a directory belongs: a new directory takes its place.
            TRY(sys::unlinkat(parent, name, false, shown));
            TRY(sys::mkdirat(parent, name, mode, shown));
            fd = open_dir(parent, name, false, shown);
        }
    }
    if (!fd) {
        return std::unexpected(fd.error());
    }
    const int opened = fd->get();
    dirs_.emplace(relative, std::move(*fd));
    return opened;
}

sys::Result<sys::Fd> TargetTree::create_file(const fs::path& relative, mode_t mode, int extra) {
    const fs::path clean = normal(relative);
    const int dir = TRY(directory(clean.parent_path()));
    const fs::path name = clean.filename();
    const fs::path shown = root_ / clean;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | extra;
    auto fd = sys::openat(dir, name, flags, mode);
    if (!fd && fd.error().code() == EEXIST) {
        // Whatever is there (a file restored before, a link) is replaced, not written through.
        TRY(sys::unlinkat(dir, name, false, shown));
        fd = sys::openat(dir, name, flags, mode);
    }
    if (!fd) {
        return std::unexpected(errors::IoError(fd.error().code(), shown));
    }
    return fd;
}

sys::Result<std::optional<sys::Fd>> TargetTree::open_file(const fs::path& relative, int flags) {
    const fs::path clean = normal(relative);
    const int dir = TRY(directory(clean.parent_path()));
    const fs::path shown = root_ / clean;
    // O_NONBLOCK: a FIFO does not wait for a peer; a regular file ignores it.
    auto fd = sys::openat(dir, clean.filename(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (fd.error().code() == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(errors::IoError(fd.error().code() == ENXIO ? ELOOP : fd.error().code(), shown));
    }
    const auto status = TRY(sys::fstat(fd->get(), shown));
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(errors::IoError(ELOOP, shown));
    }
    return std::optional<sys::Fd>(std::move(*fd));
}

sys::Result<void> TargetTree::remove_file(const fs::path& relative) {
    const fs::path clean = normal(relative);
    const int dir = TRY(directory(clean.parent_path()));
    auto removed = sys::unlinkat(dir, clean.filename(), false, root_ / clean);
    if (!removed && removed.error().code() != ENOENT) {
        return removed;
    }
    return {};
}

}  // namespace dorvane::fs_utils
