/*
 * Creates, replaces, reads and syncs entries of a target directory through descriptors, so that a
 * link planted on the way does not redirect a write. Calls clean their relative path with checked,
 * reach the directory through directory_locked, which caches descriptors, and then act on the
 * final name within it. In an ordinary tree a new file or link replaces what holds its name; a
 * refusing tree fails there instead, and records its directories in a ledger shared with its
 * subtrees, which check_directories compares with what stands on disk. mutex_ guards the cached
 * and attached descriptors and the set of made links.
 */
#include "fs_utils/target_tree.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>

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

// A directory of a new backup is no longer the one the backup wrote into.
errors::IoError moved_directory(const fs::path& shown) {
    return errors::IoError::other(
        fmt::format("\"{}\" is no longer the directory the backup wrote into: it was moved away or replaced",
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
        // The call sees only a bare name below a descriptor, so the error is built again with the
        // full path for the message.
        return std::unexpected(errors::IoError(fd.error().code(), shown));
    }
    return fd;
}

// A restore holds descriptors besides its trees' (the files being written, each
// tablespace place it claimed, the backup's files being read): the soft limit on open
// files is raised to the hard one.
void raise_open_file_limit() {
    static std::once_flag once;
    // The limit belongs to the whole process, so one attempt is enough however many trees are
    // opened. A failure is ignored and leaves the old limit in force.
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
    // EEXIST also comes back when a file holds the name. That is accepted here because the callers
    // open the path with O_DIRECTORY next, which refuses anything but a directory.
    if (made || made.error().code() == EEXIST) {
        return {};
    }
    const fs::path parent = path.parent_path();
    // Only a missing parent is worth a recursion. An empty parent, or one equal to the path as for
    // "/", ends it, and the first error is returned.
    if (made.error().code() != ENOENT || parent.empty() || parent == path) {
        return made;
    }
    TRY(make_path(parent, mode));
    made = sys::mkdir(path, mode);
    // Another process may have made the directory between the two attempts, so finding it there
    // now counts as success.
    if (!made && made.error().code() != EEXIST) {
        return made;
    }
    return {};
}

}  // namespace

TargetTree::TargetTree(fs::path root, sys::Fd fd, FollowedLinks followed, bool refuse)
    : root_(std::move(root)),
      followed_(std::move(followed)),
      refuse_(refuse),
      root_fd_(std::make_shared<const sys::Fd>(std::move(fd))) {}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::open(const fs::path& root, FollowedLinks followed) {
    raise_open_file_limit();
    // Without O_NOFOLLOW the root itself may be a link. The rules on links apply to the names
    // below it.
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
    // directory_locked would prefer the attached descriptor anyway; dropping the cached one
    // releases it and keeps dirs_ and used_ in step. Directories cached below this place are not
    // dropped, so attach a place before anything below it is used.
    if (auto open = dirs_.find(relative); open != dirs_.end()) {
        used_.erase(open->second.used);
        dirs_.erase(open);
    }
    attached_.insert_or_assign(relative, std::make_shared<const sys::Fd>(std::move(fd)));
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
    // The name must be a single component, since the directory is made and opened relative to the
    // parent's descriptor: "a/b" or ".." would reach another directory than the one whose owner is
    // read next.
    if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
        return std::unexpected(refused_name(root));
    }
    const sys::Fd parent_fd = TRY(open_dir(AT_FDCWD, parent, true, parent));
    auto owner = owner_for_entries_in(TRY(sys::fstat(parent_fd.get(), parent)));
    // EEXIST is not tolerated here, unlike in open_new, so success means that this call made the
    // directory. Opening it without following links then refuses a link put at its name in
    // between.
    TRY(sys::mkdirat(parent_fd.get(), name, mode & k_backup_dir_mode, root));
    sys::Fd fd = TRY(open_dir(parent_fd.get(), name, false, root));
    TRY(hand_over(fd.get(), owner, root));
    return refusing(root, std::move(fd), owner);
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::open_new(const fs::path& root, mode_t mode) {
    raise_open_file_limit();
    TRY(make_path(root, mode));
    sys::Fd fd = TRY(open_dir(AT_FDCWD, root, true, root));
    // The root may have existed already, so the owner for new entries is derived from the root
    // itself, where make_new derives it from the parent.
    auto owner = owner_for_entries_in(TRY(sys::fstat(fd.get(), root)));
    return refusing(root, std::move(fd), owner);
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::refusing(fs::path root, sys::Fd fd, std::optional<EntryOwner> owner,
                                                              std::shared_ptr<Ledger> ledger, fs::path prefix) {
    // Only the first tree of a backup comes without a ledger and starts one with the identity of
    // its root. Subtrees pass theirs on, so one ledger covers all directories, whichever tree made
    // them.
    if (!ledger) {
        const auto status = TRY(sys::fstat(fd.get(), root));
        ledger = std::make_shared<Ledger>();
        ledger->root = root;
        ledger->root_identity = Ledger::Identity{status.st_dev, status.st_ino};
    }
    auto tree = std::unique_ptr<TargetTree>(new TargetTree(std::move(root), std::move(fd), std::set<fs::path>{}, true));
    // The ledger shares the first root's descriptor, and its keys are paths below that root. It
    // must not be replaced by a subtree's root, or check_directories would look the keys up in the
    // wrong place.
    if (!ledger->root_fd) {
        ledger->root_fd = tree->root_fd_;
    }
    tree->ledger_ = std::move(ledger);
    tree->prefix_ = std::move(prefix);
    tree->owner_ = owner;
    return tree;
}

sys::Result<std::unique_ptr<TargetTree>> TargetTree::subtree(const fs::path& relative) {
    const fs::path clean = TRY(checked(relative, false));
    const Dir dir = TRY(directory(clean));
    // The new tree owns a descriptor of its own, because the one in dir is shared with this tree's
    // cache.
    const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(errors::IoError(errno, root_ / clean));
    }
    fs::path root = clean.empty() ? root_ : root_ / clean;
    if (refuse_) {
        // The prefix grows with each level, so that the subtree's names still become ledger keys
        // below the first root: "5" in a subtree at "base" is recorded as "base/5".
        return refusing(std::move(root), sys::Fd(copy), owner_, ledger_, prefix_ / clean);
    }
    auto tree = std::unique_ptr<TargetTree>(new TargetTree(std::move(root), sys::Fd(copy), followed_));
    tree->owner_ = owner_;
    // The attached places below the new root stay attached there.
    std::lock_guard lock(mutex_);
    for (const auto& [name, fd] : attached_) {
        // Seen from "pg_tblspc", the attached "pg_tblspc/16385" becomes "16385" and is carried
        // over. A place outside begins with ".." and the new root itself gives "."; both are
        // passed over.
        const fs::path below = name.lexically_relative(clean);
        if (below.empty() || below == "." || *below.begin() == "..") {
            continue;
        }
        const int attached = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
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
        // Any ".." is refused, even one that would cancel out as in "a/../b": if "a" were a link,
        // the kernel would not end up where the text suggests.
        if (name == "..") {
            return std::unexpected(refused_name(root_ / relative));
        }
        if (!name.empty() && name != ".") {
            clean /= name;
        }
    }
    // A file needs a final name: "base/1/" and "base/." are refused here, though as directories
    // they clean to "base/1" and "base". Callers can therefore use clean.filename() without
    // testing it.
    if (file && (clean.empty() || relative.filename().empty() || relative.filename() == ".")) {
        return std::unexpected(refused_name(root_ / relative));
    }
    return clean;
}

bool TargetTree::followed_link(const fs::path& relative) const {
    // A link this tree has made is not followed even if it is listed: otherwise a link restored
    // from a backup could steer later writes out of the target.
    if (refuse_ || made_links_.contains(relative)) {
        return false;
    }
    if (followed_) {
        return followed_->contains(relative);
    }
    // Without a list, only an entry directly in "pg_tblspc" may be a link: "pg_tblspc/16385" has
    // two names and qualifies, "pg_tblspc/16385/x" has three and does not.
    return std::distance(relative.begin(), relative.end()) == 2 && *relative.begin() == "pg_tblspc";
}

sys::Result<TargetTree::Dir> TargetTree::directory(const fs::path& relative, mode_t mode) {
    const fs::path clean = TRY(checked(relative, false));
    std::lock_guard lock(mutex_);
    return directory_locked(clean, mode);
}

TargetTree::Dir TargetTree::keep_open(const fs::path& relative, sys::Fd fd) {
    auto shared = std::make_shared<const sys::Fd>(std::move(fd));
    used_.push_front(relative);
    // The caller holds mutex_ and has just missed this path in dirs_, so it has no older entry in
    // used_. Each map entry points at its list node, with the latest use at the front, so the
    // least recently used directory is closed first.
    dirs_.insert_or_assign(relative, Open{shared, used_.begin()});
    while (dirs_.size() > k_open_directories) {
        // Closed once no caller holds it any more.
        dirs_.erase(used_.back());
        used_.pop_back();
    }
    return Dir(std::move(shared));
}

sys::Result<void> TargetTree::note_identity(const fs::path& relative, int fd) {
    const fs::path key = prefix_ / relative;
    {
        // The ledger's lock is not held during the fstat. If two trees record the same directory
        // at once, emplace keeps the first entry and drops the second.
        std::lock_guard lock(ledger_->mutex);
        if (ledger_->dirs.contains(key)) {
            return {};
        }
    }
    const auto status = TRY(sys::fstat(fd, root_ / relative));
    std::lock_guard lock(ledger_->mutex);
    ledger_->dirs.emplace(key, Ledger::Identity{status.st_dev, status.st_ino});
    return {};
}

// Runs with mutex_ held by the caller, also through its own recursion. It climbs to the nearest
// directory already open and comes back down one name at a time: with nothing cached, "base/5"
// opens "base" from the root, then "5" from "base".
sys::Result<TargetTree::Dir> TargetTree::directory_locked(const fs::path& relative, mode_t mode) {
    if (relative.empty()) {
        return Dir(root_fd_);
    }
    // Attached places come before the cache and are not subject to its bound, so they stay open
    // and are not looked up again by name.
    if (auto attached = attached_.find(relative); attached != attached_.end()) {
        return Dir(attached->second);
    }
    if (auto found = dirs_.find(relative); found != dirs_.end()) {
        used_.splice(used_.begin(), used_, found->second.used);
        return Dir(found->second.fd);
    }
    // Holding the Dir keeps the parent's descriptor valid until the end of the call, whatever the
    // cache closes meanwhile.
    const Dir parent_dir = TRY(directory_locked(relative.parent_path(), mode));
    const int parent = parent_dir.get();
    const fs::path name = relative.filename();
    const fs::path shown = root_ / relative;
    if (refuse_) {
        // Made here, mostly: the directory is made first, and only a real directory
        // that stood at its name already is taken. One opened before (and closed to
        // keep the bound) is only opened again: gone from its name, it was moved away.
        bool known = false;
        {
            std::lock_guard lock(ledger_->mutex);
            known = ledger_->dirs.contains(prefix_ / relative);
        }
        bool made_here = false;
        if (!known) {
            auto made = sys::mkdirat(parent, name, mode & k_backup_dir_mode, shown);
            if (!made && made.error().code() != EEXIST) {
                return std::unexpected(made.error());
            }
            made_here = made.has_value();
        }
        auto fd = open_dir(parent, name, false, shown);
        if (!fd) {
            const int code = fd.error().code();
            if (known && code == ENOENT) {
                return std::unexpected(moved_directory(shown));
            }
            return std::unexpected(code == ELOOP || code == ENOTDIR ? not_a_directory(shown) : fd.error());
        }
        // Only a directory made by this call changes owner. One that stood here before keeps the
        // owner it has.
        if (made_here) {
            TRY(hand_over(fd->get(), owner_, shown));
        }
        // A directory opened again keeps its first identity in the ledger and is not compared
        // here. If another one has taken its name, check_directories finds the difference.
        if (!known) {
            TRY(note_identity(relative, fd->get()));
        }
        return keep_open(relative, std::move(*fd));
    }
    bool made_here = false;
    auto fd = open_dir(parent, name, false, shown);
    if (!fd && fd.error().code() == ENOENT) {
        auto made = sys::mkdirat(parent, name, mode, shown);
        // EEXIST means that someone else made an entry since the failed open. Opening it again
        // decides whether it is a directory that can be used.
        if (!made && made.error().code() != EEXIST) {
            return std::unexpected(made.error());
        }
        made_here = made.has_value();
        fd = open_dir(parent, name, false, shown);
    }
    if (!fd && (fd.error().code() == ELOOP || fd.error().code() == ENOTDIR)) {
        const auto status = TRY(sys::lstatat(parent, name, shown));
        // The entry is looked at without following it. Only a link that followed_link allows is
        // opened through; what else stands here is replaced below.
        if (status && S_ISLNK(status->st_mode) && followed_link(relative)) {
            fd = open_dir(parent, name, true, shown);
        } else {
            // A link, a FIFO or a file where a directory belongs: a new directory takes
            // its place.
            if (auto removed = sys::unlinkat(parent, name, false, shown); !removed && removed.error().code() != ENOENT) {
                return std::unexpected(removed.error());
            }
            // The name now belongs to a directory. A leftover entry would keep followed_link from
            // accepting a link that is put there later. clear is not used because it takes mutex_,
            // which is already held.
            made_links_.erase(relative);
            TRY(sys::mkdirat(parent, name, mode, shown));
            made_here = true;
            fd = open_dir(parent, name, false, shown);
        }
    }
    if (!fd) {
        return std::unexpected(fd.error());
    }
    if (made_here) {
        TRY(hand_over(fd->get(), owner_, shown));
    }
    return keep_open(relative, std::move(*fd));
}

sys::Result<TargetTree::Dir> TargetTree::parent_of(const fs::path& clean) {
    std::lock_guard lock(mutex_);
    // Missing parents are made with mode 0700, so a caller that wants another mode asks directory
    // for them first. A file at the top has an empty parent, which is the root. mutex_ is taken
    // here and must not be held already.
    return directory_locked(clean.parent_path(), 0700);
}

sys::Result<void> TargetTree::clear(int dir, const fs::path& clean) {
    auto removed = sys::unlinkat(dir, clean.filename(), false, root_ / clean);
    // An entry that is already gone counts as cleared, so remove_file succeeds on a missing file.
    if (!removed && removed.error().code() != ENOENT) {
        return removed;
    }
    std::lock_guard lock(mutex_);
    made_links_.erase(clean);
    return {};
}

sys::Result<sys::Fd> TargetTree::create_file(const fs::path& relative, mode_t mode, int extra) {
    const fs::path clean = TRY(checked(relative, true));
    const Dir parent = TRY(parent_of(clean));
    const int dir = parent.get();
    const fs::path name = clean.filename();
    const fs::path shown = root_ / clean;
    const int flags = O_WRONLY | k_new_file_flags | extra;
    if (refuse_) {
        mode &= k_backup_file_mode;
    }
    auto fd = sys::openat(dir, name, flags, mode);
    // There is one retry only. If something takes the name again after the clearing, O_EXCL makes
    // the second open fail and the error is returned instead of writing into a foreign file.
    if (!fd && fd.error().code() == EEXIST && !refuse_) {
        // Whatever is there (a file restored before, a link, a FIFO) is replaced, not
        // written through.
        TRY(clear(dir, clean));
        fd = sys::openat(dir, name, flags, mode);
    }
    if (!fd) {
        return std::unexpected(errors::IoError(fd.error().code(), shown));
    }
    TRY(hand_over(fd->get(), owner_, shown));
    return fd;
}

// Opens an existing file only if it is a regular file with a single name. Other entries are an
// error, or with lenient the same nullopt as a missing file. parent_of has made missing parent
// directories by then, even when the file is only to be read.
sys::Result<std::optional<sys::Fd>> TargetTree::open_regular(const fs::path& clean, int flags, bool lenient) {
    const Dir parent = TRY(parent_of(clean));
    const int dir = parent.get();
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
    // The checks are made on the open descriptor and not on the name, so they hold for the very
    // file that is returned.
    const auto status = TRY(sys::fstat(fd->get(), shown));
    if (!S_ISREG(status.st_mode)) {
        if (lenient) {
            return std::nullopt;
        }
        return std::unexpected(not_a_regular_file(shown));
    }
    // A second name may lie outside the target, and writing here would change the file there too.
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
    // The lenient form makes a link, a FIFO or a file with several names read as if there were no
    // file.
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

// Writes a temporary file beside the target and renames it over the name, so a reader finds either
// the old content or the new, not a part. A failure before the rename leaves the old file as it
// was.
sys::Result<void> TargetTree::write_file(const fs::path& relative, std::span<const std::byte> content, mode_t mode,
                                         bool keep_mode, std::optional<mode_t> widest) {
    const fs::path clean = TRY(checked(relative, true));
    const Dir parent = TRY(parent_of(clean));
    const int dir = parent.get();
    const fs::path name = clean.filename();
    const fs::path shown = root_ / clean;
    fs::path temporary_name = name;
    temporary_name += ".tmp";
    const fs::path temporary = clean.parent_path() / temporary_name;

    // The mode and owner of the file replaced, when that is a file of the target alone.
    std::optional<struct ::stat> existing;
    if (keep_mode) {
        // Mode and owner are taken over only from a regular file with one name. A link or a file
        // with other names is not the target's own, and the given mode applies instead.
        if (const auto status = TRY(sys::lstatat(dir, name, shown));
            status && S_ISREG(status->st_mode) && status->st_nlink == 1) {
            existing = *status;
        }
    }
    const mode_t given = existing ? (existing->st_mode & 07777) : mode;
    // The widest mode only removes bits: an existing 0640 with a widest of 0600 becomes 0600. It
    // applies from the creation on, so the file is not open to more users while it is filled.
    auto fd = TRY(create_file(temporary, widest ? given & *widest : given));
    const fs::path shown_temporary = root_ / temporary;
    auto fill = [&]() -> sys::Result<void> {
        if (existing || widest) {
            // Exactly the mode given, whatever the file-creation mask.
            TRY(sys::fchmod(fd.get(), widest ? given & *widest : given, shown_temporary));
        }
        if (existing) {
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
        // The content must be on disk before the rename, or a crash could leave the final name on
        // an empty or partial file.
        TRY(sys::fsync(fd.get(), shown_temporary));
        // Closing before the rename lets a late write error still stop the replacement.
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
        // The rename has replaced a link that stood at this name, so it no longer counts as one
        // made here.
        made_links_.erase(clean);
    }
    // The rename is a change of the directory, and only syncing the directory makes it survive a
    // crash.
    return sys::fsync(dir, shown.parent_path());
}

sys::Result<void> TargetTree::make_symlink(const fs::path& relative, const fs::path& link_target) {
    const fs::path clean = TRY(checked(relative, true));
    const Dir parent = TRY(parent_of(clean));
    const int dir = parent.get();
    const fs::path shown = root_ / clean;
    // The link's target is stored as given and not checked: it may well lead out of the tree, as a
    // tablespace's link does.
    auto made = sys::symlinkat(link_target, dir, clean.filename(), shown);
    if (!made && made.error().code() == EEXIST && !refuse_) {
        TRY(clear(dir, clean));
        made = sys::symlinkat(link_target, dir, clean.filename(), shown);
    }
    if (!made) {
        return made;
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded so that followed_link refuses it and later calls do not write through it.
        made_links_.insert(clean);
    }
    return hand_over_link(dir, clean);
}

sys::Result<void> TargetTree::hand_over_link(int dir, const fs::path& clean) {
    if (!owner_) {
        return {};
    }
    // The link is taken by a descriptor of its own and handed over only when it is
    // still the link just made (ours, no other name): what someone put at its name
    // meanwhile is never handed over, nor what a link leads to.
    const fs::path shown = root_ / clean;
    // O_PATH with O_NOFOLLOW opens the link itself; without O_PATH the open would fail with ELOOP.
    auto link = sys::openat(dir, clean.filename(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!link) {
        return std::unexpected(errors::IoError(link.error().code(), shown));
    }
    const auto status = TRY(sys::fstat(link->get(), shown));
    if (!S_ISLNK(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) {
        return {};
    }
    return sys::fchown_path(link->get(), owner_->uid, owner_->group, shown);
}

sys::Result<void> TargetTree::make_hard_link(const fs::path& relative, const fs::path& existing) {
    const fs::path clean = TRY(checked(relative, true));
    const fs::path source = TRY(checked(existing, true));
    const Dir source_parent = TRY(parent_of(source));
    const int source_dir = source_parent.get();
    const Dir parent = TRY(parent_of(clean));
    const int dir = parent.get();
    const fs::path shown = root_ / clean;
    // Only a regular file of the target gets another name (linkat follows no link).
    const auto status = TRY(sys::lstatat(source_dir, source.filename(), root_ / source));
    // The source is examined before the destination is cleared, so a missing or unsuitable source
    // does not cost the file that stands there.
    if (!status) {
        return std::unexpected(errors::IoError(ENOENT, root_ / source));
    }
    if (!S_ISREG(status->st_mode)) {
        return std::unexpected(not_a_regular_file(root_ / source));
    }
    if (!refuse_) {
        TRY(clear(dir, clean));
    }
    // Both names now count two links, so open_file refuses either and read_file reports none,
    // while create_file can still replace one of them. In a refusing tree nothing was cleared, and
    // a taken name fails here with EEXIST.
    return sys::linkat(source_dir, source.filename(), dir, clean.filename(), shown);
}

sys::Result<void> TargetTree::remove_file(const fs::path& relative) {
    const fs::path clean = TRY(checked(relative, true));
    const Dir parent = TRY(parent_of(clean));
    const int dir = parent.get();
    return clear(dir, clean);
}

sys::Result<void> TargetTree::sync_directory(const fs::path& relative) {
    const Dir dir = TRY(directory(relative));
    return sys::fsync(dir.get(), root_ / relative);
}

sys::Result<void> TargetTree::check_directories() const {
    // Only refusing trees have a ledger; for the others there is nothing to compare. As subtrees
    // share it, a call on one tree checks the directories of all of them.
    if (!ledger_) {
        return {};
    }
    const auto at_name = [](const std::optional<struct ::stat>& status, Ledger::Identity identity) {
        // Device and inode together identify the directory, so another one under the same name is
        // noticed. A missing entry fails the test like a replaced one.
        return status && S_ISDIR(status->st_mode) && Ledger::Identity{status->st_dev, status->st_ino} == identity;
    };
    // Each directory below the root is looked up by its name in its parent, every
    // parent being checked too: one that stands at its name is the one written into,
    // so its children are looked up in the right place.
    std::lock_guard lock(ledger_->mutex);
    const fs::path& root = ledger_->root;
    auto root_status = sys::lstat(root);
    if (!root_status && root_status.error().code() != ENOENT) {
        return std::unexpected(root_status.error());
    }
    if (!at_name(root_status ? std::optional(*root_status) : std::nullopt, ledger_->root_identity)) {
        return std::unexpected(moved_directory(root));
    }
    for (const auto& [relative, identity] : ledger_->dirs) {
        if (!at_name(TRY(sys::lstatat(ledger_->root_fd->get(), relative, root / relative)), identity)) {
            return std::unexpected(moved_directory(root / relative));
        }
    }
    return {};
}

}  // namespace dorvane::fs_utils
