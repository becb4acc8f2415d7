#include "fs_utils/target_tree.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "sys/at.hpp"
#include "sys/file_owner.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

errors::IoError refused_name(const fs::path& shown) {
    return errors::IoError::other(
        fmt::format("\"{}\" does not name a place inside the target", errors::path_text(shown)), shown);
}

errors::IoError not_a_regular_file(const fs::path& shown) {
    return errors::IoError::other(fmt::format("\"{}\" is not a regular file", errors::path_text(shown)), shown);
}

errors::IoError not_a_directory(const fs::path& shown) {
    return errors::IoError::other(
        fmt::format("\"{}\" is not a directory (a link or another entry stands at its name): nothing is made through it",
                    errors::path_text(shown)),
        shown);
}

errors::IoError hard_linked(const fs::path& shown) {
    return errors::IoError::other(
        fmt::format("\"{}\" has other names (hard links) and is not written through", errors::path_text(shown)),
        shown);
}

namespace {

// Directories are opened without blocking: a FIFO planted where one belongs is
// refused as not a directory, never waited on.
constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
// Files are made new, never through a link, never on a terminal.
constexpr int k_new_file_flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

sys::Result<sys::Fd> open_dir(int parent, const fs::path& name, bool follow, const fs::path& shown) {
    auto fd = sys::openat(parent, name, k_dir_flags | (follow ? 0 : O_NOFOLLOW));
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

// Makes `path` and its missing parents: the path down to a target is the caller's.
sys::Result<void> make_path(const fs::path& path, mode_t mode) {
    auto made = sys::mkdir(path, mode);
    if (made || made.error().code() == EEXIST) {
        return {};
    }
    const fs::path parent = path.parent_path();
    if (made.error().code() != ENOENT || parent.empty() || parent == path) {
        return made;
    }
    TRY(make_path(parent, mode));
    made = sys::mkdir(path, mode);
    if (!made && made.error().code() != EEXIST) {
        return made;
    }
    return {};
}

}  // namespace

TargetTree::TargetTree(fs::path root, sys::Fd fd, FollowedLinks followed, bool refuse)
    : root_(std::move(root)), followed_(std::move(followed)), refuse_(refuse) {
    dirs_.emplace(fs::path(), std::move(fd));
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::open(const fs::path& root, FollowedLinks followed) {
    raise_open_file_limit();
    auto fd = sys::open(root, k_dir_flags);
    if (!fd) {
        return std::unexpected(errors::IoError(fd.error().code(), root));
    }
    return std::unique_ptr<TargetTree>(new TargetTree(root, std::move(*fd), std::move(followed)));
}

std::unique_ptr<TargetTree> TargetTree::over(fs::path root, sys::Fd fd, FollowedLinks followed) {
    raise_open_file_limit();
    return std::unique_ptr<TargetTree>(new TargetTree(std::move(root), std::move(fd), std::move(followed)));
}

void TargetTree::attach(const fs::path& relative, sys::Fd fd) {
    std::lock_guard lock(mutex_);
    dirs_.insert_or_assign(relative, std::move(fd));
    attached_.insert(relative);
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::open_made(const fs::path& root, mode_t mode,
                                                               FollowedLinks followed) {
    TRY(make_path(root, mode));
    return open(root, std::move(followed));
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::make_new(const fs::path& parent, const fs::path& name,
                                                              mode_t mode) {
    raise_open_file_limit();
    const fs::path root = parent / name;
    if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
        return std::unexpected(refused_name(root));
    }
    const sys::Fd parent_fd = TRY(open_dir(AT_FDCWD, parent, true, parent));
    TRY(sys::mkdirat(parent_fd.get(), name, mode, root));
    return refusing(root, TRY(open_dir(parent_fd.get(), name, false, root)));
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::open_new(const fs::path& root) {
    raise_open_file_limit();
    TRY(make_path(root, 0700));
    return refusing(root, TRY(open_dir(AT_FDCWD, root, true, root)));
}

std::unique_ptr<TargetTree> TargetTree::refusing(fs::path root, sys::Fd fd) {
    return std::unique_ptr<TargetTree>(new TargetTree(std::move(root), std::move(fd), std::set<fs::path>{}, true));
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::subtree(const fs::path& relative) {
    const fs::path clean = TRY(checked(relative, false));
    const int fd = TRY(directory(clean));
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(errors::IoError(errno, root_ / clean));
    }
    fs::path root = clean.empty() ? root_ : root_ / clean;
    if (refuse_) {
        return refusing(std::move(root), sys::Fd(copy));
    }
    auto tree = std::unique_ptr<TargetTree>(new TargetTree(std::move(root), sys::Fd(copy), followed_));
    // The attached places below the new root stay attached there.
    std::lock_guard lock(mutex_);
    for (const fs::path& name : attached_) {
        const fs::path below = name.lexically_relative(clean);
        if (below.empty() || below == "." || *below.begin() == "..") {
            continue;
        }
        const int attached = ::fcntl(dirs_.at(name).get(), F_DUPFD_CLOEXEC, 0);
        if (attached < 0) {
            return std::unexpected(errors::IoError(errno, root_ / name));
        }
        tree->attach(clean.empty() ? name : below, sys::Fd(attached));
    }
    return tree;
}

sys::Result<fs::path> TargetTree::checked(const fs::path& relative, bool file) const {
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
        return std::unexpected(refused_name(relative));
    }
    fs::path clean;
    for (const fs::path& name : relative) {
        if (name == "..") {
            return std::unexpected(refused_name(root_ / relative));
        }
        if (!name.empty() && name != ".") {
            clean /= name;
        }
    }
    if (file && (clean.empty() || relative.filename().empty() || relative.filename() == ".")) {
        return std::unexpected(refused_name(root_ / relative));
    }
    return clean;
}

bool TargetTree::followed_link(const fs::path& relative) const {
    if (refuse_ || made_links_.contains(relative)) {
        return false;
    }
    if (followed_) {
        return followed_->contains(relative);
    }
    return std::distance(relative.begin(), relative.end()) == 2 && *relative.begin() == "pg_tblspc";
}

sys::Result<int> TargetTree::directory(const fs::path& relative, mode_t mode) {
    const fs::path clean = TRY(checked(relative, false));
    std::lock_guard lock(mutex_);
    return directory_locked(clean, mode);
}

sys::Result<int> TargetTree::directory_locked(const fs::path& relative, mode_t mode) {
    if (auto found = dirs_.find(relative); found != dirs_.end()) {
        return found->second.get();
    }
    const int parent = TRY(directory_locked(relative.parent_path(), mode));
    const fs::path name = relative.filename();
    const fs::path shown = root_ / relative;
    if (refuse_) {
        // Made here, mostly: the directory is made first, and only a real directory
        // that stood at its name already is taken.
        if (auto made = sys::mkdirat(parent, name, mode, shown); !made && made.error().code() != EEXIST) {
            return std::unexpected(made.error());
        }
        auto fd = open_dir(parent, name, false, shown);
        if (!fd) {
            const int code = fd.error().code();
            return std::unexpected(code == ELOOP || code == ENOTDIR ? not_a_directory(shown) : fd.error());
        }
        const int opened = fd->get();
        dirs_.emplace(relative, std::move(*fd));
        return opened;
    }
    auto fd = open_dir(parent, name, false, shown);
    if (!fd && fd.error().code() == ENOENT) {
        if (auto made = sys::mkdirat(parent, name, mode, shown); !made && made.error().code() != EEXIST) {
            return std::unexpected(made.error());
        }
        fd = open_dir(parent, name, false, shown);
    }
    if (!fd && (fd.error().code() == ELOOP || fd.error().code() == ENOTDIR)) {
        const auto status = TRY(sys::lstatat(parent, name, shown));
        if (status && S_ISLNK(status->st_mode) && followed_link(relative)) {
            fd = open_dir(parent, name, true, shown);
        } else {
            // A link, a FIFO or a file where a directory belongs: a new directory takes
            // its place.
            if (auto removed = sys::unlinkat(parent, name, false, shown); !removed && removed.error().code() != ENOENT) {
                return std::unexpected(removed.error());
            }
            made_links_.erase(relative);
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

sys::Result<int> TargetTree::parent_of(const fs::path& clean) {
    std::lock_guard lock(mutex_);
    return directory_locked(clean.parent_path(), 0700);
}

sys::Result<void> TargetTree::clear(int dir, const fs::path& clean) {
    auto removed = sys::unlinkat(dir, clean.filename(), false, root_ / clean);
    if (!removed && removed.error().code() != ENOENT) {
        return removed;
    }
    std::lock_guard lock(mutex_);
    made_links_.erase(clean);
    return {};
}

sys::Result<sys::Fd> TargetTree::create_file(const fs::path& relative, mode_t mode, int extra) {
    const fs::path clean = TRY(checked(relative, true));
    const int dir = TRY(parent_of(clean));
    const fs::path name = clean.filename();
    const fs::path shown = root_ / clean;
    const int flags = O_WRONLY | k_new_file_flags | extra;
    auto fd = sys::openat(dir, name, flags, mode);
    if (!fd && fd.error().code() == EEXIST && !refuse_) {
        // Whatever is there (a file restored before, a link, a FIFO) is replaced, not
        // written through.
        TRY(clear(dir, clean));
        fd = sys::openat(dir, name, flags, mode);
    }
    if (!fd) {
        return std::unexpected(errors::IoError(fd.error().code(), shown));
    }
    return fd;
}

sys::Result<std::optional<sys::Fd>> TargetTree::open_regular(const fs::path& clean, int flags, bool lenient) {
    const int dir = TRY(parent_of(clean));
    const fs::path shown = root_ / clean;
    // O_NONBLOCK: a FIFO does not wait for a peer; a regular file ignores it.
    auto fd = sys::openat(dir, clean.filename(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd) {
        const int code = fd.error().code();
        if (code == ENOENT) {
            return std::nullopt;
        }
        // A link (ELOOP), a socket (ENXIO), a FIFO or device the kernel would not open.
        if (code == ELOOP || code == ENXIO || code == EISDIR || code == ENODEV || code == ETXTBSY) {
            if (lenient) {
                return std::nullopt;
            }
            return std::unexpected(not_a_regular_file(shown));
        }
        return std::unexpected(errors::IoError(code, shown));
    }
    const auto status = TRY(sys::fstat(fd->get(), shown));
    if (!S_ISREG(status.st_mode)) {
        if (lenient) {
            return std::nullopt;
        }
        return std::unexpected(not_a_regular_file(shown));
    }
    if (status.st_nlink > 1) {
        if (lenient) {
            return std::nullopt;
        }
        return std::unexpected(hard_linked(shown));
    }
    return std::optional<sys::Fd>(std::move(*fd));
}

sys::Result<std::optional<sys::Fd>> TargetTree::open_file(const fs::path& relative, int flags) {
    const fs::path clean = TRY(checked(relative, true));
    return open_regular(clean, flags, false);
}

sys::Result<std::optional<std::string>> TargetTree::read_file(const fs::path& relative) {
    const fs::path clean = TRY(checked(relative, true));
    auto fd = TRY(open_regular(clean, O_RDONLY, true));
    if (!fd) {
        return std::nullopt;
    }
    const fs::path shown = root_ / clean;
    std::string text;
    std::array<std::byte, 65536> buffer{};
    for (;;) {
        const std::size_t n = TRY(sys::read(fd->get(), buffer, shown));
        if (n == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    return text;
}

sys::Result<void> TargetTree::write_file(const fs::path& relative, std::span<const std::byte> content, mode_t mode,
                                         bool keep_mode) {
    const fs::path clean = TRY(checked(relative, true));
    const int dir = TRY(parent_of(clean));
    const fs::path name = clean.filename();
    const fs::path shown = root_ / clean;
    fs::path temporary_name = name;
    temporary_name += ".tmp";
    const fs::path temporary = clean.parent_path() / temporary_name;

    // The mode and owner of the file replaced, when that is a file of the target alone.
    std::optional<struct ::stat> existing;
    if (keep_mode) {
        if (const auto status = TRY(sys::lstatat(dir, name, shown));
            status && S_ISREG(status->st_mode) && status->st_nlink == 1) {
            existing = *status;
        }
    }
    auto fd = TRY(create_file(temporary, existing ? (existing->st_mode & 07777) : mode));
    const fs::path shown_temporary = root_ / temporary;
    auto fill = [&]() -> sys::Result<void> {
        if (existing) {
            TRY(sys::fchmod(fd.get(), existing->st_mode & 07777, shown_temporary));
            if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
                // Only a privileged process may hand the file to its old owner; anyone
                // else writes it as the old file would have been rewritten in place.
                if (auto owned = sys::fchown(fd.get(), existing->st_uid, existing->st_gid, shown_temporary);
                    !owned && owned.error().code() != EPERM) {
                    return owned;
                }
            }
        }
        TRY(sys::write_all(fd.get(), content, shown_temporary));
        TRY(sys::fsync(fd.get(), shown_temporary));
        TRY(sys::close(std::move(fd), shown_temporary));
        if (::renameat(dir, temporary_name.c_str(), dir, name.c_str()) != 0) {
            return std::unexpected(errors::IoError(errno, shown));
        }
        return {};
    };
    if (auto filled = fill(); !filled) {
        (void)sys::unlinkat(dir, temporary_name, false, shown_temporary);
        return filled;
    }
    {
        std::lock_guard lock(mutex_);
        made_links_.erase(clean);
    }
    return sys::fsync(dir, shown.parent_path());
}

sys::Result<void> TargetTree::make_symlink(const fs::path& relative, const fs::path& link_target) {
    const fs::path clean = TRY(checked(relative, true));
    const int dir = TRY(parent_of(clean));
    const fs::path shown = root_ / clean;
    auto made = sys::symlinkat(link_target, dir, clean.filename(), shown);
    if (!made && made.error().code() == EEXIST && !refuse_) {
        TRY(clear(dir, clean));
        made = sys::symlinkat(link_target, dir, clean.filename(), shown);
    }
    if (!made) {
        return made;
    }
    std::lock_guard lock(mutex_);
    made_links_.insert(clean);
    return {};
}

sys::Result<void> TargetTree::make_hard_link(const fs::path& relative, const fs::path& existing) {
    const fs::path clean = TRY(checked(relative, true));
    const fs::path source = TRY(checked(existing, true));
    const int source_dir = TRY(parent_of(source));
    const int dir = TRY(parent_of(clean));
    const fs::path shown = root_ / clean;
    // Only a regular file of the target gets another name (linkat follows no link).
    const auto status = TRY(sys::lstatat(source_dir, source.filename(), root_ / source));
    if (!status) {
        return std::unexpected(errors::IoError(ENOENT, root_ / source));
    }
    if (!S_ISREG(status->st_mode)) {
        return std::unexpected(not_a_regular_file(root_ / source));
    }
    if (!refuse_) {
        TRY(clear(dir, clean));
    }
    return sys::linkat(source_dir, source.filename(), dir, clean.filename(), shown);
}

sys::Result<void> TargetTree::remove_file(const fs::path& relative) {
    const fs::path clean = TRY(checked(relative, true));
    const int dir = TRY(parent_of(clean));
    return clear(dir, clean);
}

sys::Result<void> TargetTree::sync_directory(const fs::path& relative) {
    const int dir = TRY(directory(relative));
    return sys::fsync(dir, root_ / relative);
}

}  // namespace dorvane::fs_utils
