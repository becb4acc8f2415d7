/*
 * Walks a directory tree depth first and hands out entries one at a time as next() is called.
 * next() drains a queue of finished items, then takes the next child of the topmost frame;
 * handle() finds its type and queues it or passes it to enter(), which reads the directory and
 * pushes a new frame. Errors go through the same queue as entries, so the walk carries on after
 * one. Queue and stack have no lock of their own, so callers on several threads must serialise
 * next().
 */
#include "walk/walker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace dorvane::walk {

namespace fs = std::filesystem;

// An error holds either an I/O error or a loop ancestor, depending on the constructor used; text()
// and cause() tell the two apart by that.
WalkError::WalkError(fs::path path, std::size_t depth, errors::IoError io)
    : path_(std::move(path)), depth_(depth), io_(std::move(io)) {}

WalkError::WalkError(fs::path path, std::size_t depth, fs::path loop_ancestor)
    : path_(std::move(path)), depth_(depth), loop_ancestor_(std::move(loop_ancestor)) {}

std::string WalkError::text() const {
    if (loop_ancestor_) {
        return "File system loop found: " + errors::path_text(path_) + " points to an ancestor " +
               errors::path_text(*loop_ancestor_);
    }
    return "IO error for operation on " + errors::path_text(path_);
}

const errors::Base* WalkError::cause() const { return io_ ? &*io_ : nullptr; }

namespace {

FileType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

}  // namespace

Walker::Walker(fs::path root, Options options) : root_(std::move(root)), options_(options) {}

// Errors pass at any depth: a min_depth of 1 hides the root's entry but not a failure to read the
// root.
bool Walker::wanted(const Item& item) const {
    return !item.has_value() || item->depth >= options_.min_depth;
}

std::optional<Item> Walker::next() {
    for (;;) {
        if (!ready_.empty()) {
            Item item = std::move(ready_.front());
            ready_.pop_front();
            if (wanted(item)) {
                return item;
            }
            continue;
        }
        if (!started_) {
            started_ = true;
            // The root is first touched here, not in the constructor. DT_UNKNOWN makes handle()
            // ask the file system for its type.
            handle(root_, fs::path(), 0, DT_UNKNOWN, true);
            continue;
        }
        if (stack_.empty()) {
            return std::nullopt;
        }
        Frame& top = stack_.back();
        if (top.next < top.children.size()) {
            const Child& child = top.children[top.next++];
            // The call may push a frame onto the stack, so top and child are not used after it;
            // the next turn looks up the top again.
            handle(top.path / child.name, top.relative / child.name, top.depth + 1, child.d_type, false);
            continue;
        }
        // Comes after the children that could be read. Clearing it lets the next turn go on and
        // pop the frame.
        if (top.read_error) {
            ready_.push_back(std::unexpected(std::move(*top.read_error)));
            top.read_error.reset();
            continue;
        }
        // Moved out first, because popping destroys the frame that holds it.
        std::optional<Entry> deferred = std::move(top.deferred);
        stack_.pop_back();
        if (deferred) {
            ready_.push_back(std::move(*deferred));
        }
    }
}

// Types an entry, follows it when asked, and enters it when it is a directory.
void Walker::handle(fs::path path, fs::path relative, std::size_t depth, unsigned char d_type, bool is_root) {
    // A directory refused here is never entered, so its whole subtree is left out. The root is not
    // put to the filter.
    if (!is_root && options_.keep && !options_.keep(relative)) {
        return;
    }
    // PATH_MAX includes the terminating null, so a path of exactly that many bytes is already too
    // long.
    if (path.native().size() >= PATH_MAX) {
        ready_.push_back(std::unexpected(WalkError(path, depth, errors::IoError(ENAMETOOLONG, path))));
        return;
    }
    FileType type = FileType::Other;
    switch (d_type) {
        case DT_DIR: type = FileType::Directory; break;
        case DT_REG: type = FileType::Regular; break;
        case DT_LNK: type = FileType::Symlink; break;
        // Some file systems leave the type out of directory entries, so it is looked up, without
        // following a link.
        case DT_UNKNOWN: {
            struct ::stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                ready_.push_back(std::unexpected(WalkError(path, depth, errors::IoError(errno, path))));
                return;
            }
            type = type_of_mode(st.st_mode);
            break;
        }
        default: type = FileType::Other; break;
    }
    bool followed = false;
    if (type == FileType::Symlink && (options_.follow_links || (is_root && options_.follow_root_links))) {
        struct ::stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            ready_.push_back(std::unexpected(WalkError(path, depth, errors::IoError(errno, path))));
            return;
        }
        type = type_of_mode(st.st_mode);
        followed = true;
    }
    Entry entry{std::move(path), std::move(relative), depth, type, followed};
    // A directory at max_depth is still handed out but not opened: with 1, the root's children
    // appear and their contents do not.
    if (type == FileType::Directory && depth < options_.max_depth) {
        enter(std::move(entry));
    } else {
        ready_.push_back(std::move(entry));
    }
}

// Reads a directory whole and pushes it on the stack; its entry goes out before or
// after its contents. A directory reached through a followed link that is one of its
// own ancestors is a loop error instead of an entry.
void Walker::enter(Entry entry) {
    DIR* dir = ::opendir(entry.path.c_str());
    if (dir == nullptr) {
        // Saved at once, since the path copy below may allocate and change errno.
        const int code = errno;
        const fs::path path = entry.path;
        const std::size_t depth = entry.depth;
        // The error stands for the directory's contents, so it comes where they would.
        if (options_.contents_first) {
            ready_.push_back(std::unexpected(WalkError(path, depth, errors::IoError(code, path))));
            ready_.push_back(std::move(entry));
        } else {
            ready_.push_back(std::move(entry));
            ready_.push_back(std::unexpected(WalkError(path, depth, errors::IoError(code, path))));
        }
        return;
    }
    Frame frame;
    frame.path = entry.path;
    frame.relative = entry.relative;
    frame.depth = entry.depth;
    struct ::stat st {};
    if (::fstat(::dirfd(dir), &st) == 0) {
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        if (options_.follow_links) {
            // The stack holds just the directories still being walked, which are the ancestors of
            // this one, so a directory reached twice by separate branches is no loop.
            for (const Frame& ancestor : stack_) {
                if (ancestor.dev == st.st_dev && ancestor.ino == st.st_ino) {
                    ::closedir(dir);
                    ready_.push_back(std::unexpected(WalkError(entry.path, entry.depth, ancestor.path)));
                    return;
                }
            }
        }
    }
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const struct ::dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0) {
                frame.read_error.emplace(frame.path, frame.depth, errors::IoError(errno, frame.path));
            }
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
            continue;
        }
        frame.children.push_back(Child{d->d_name, d->d_type});
    }
    ::closedir(dir);
    // A deferred entry goes out when next() pops the frame; otherwise it is queued now and leaves
    // before any child, as the queue is drained first.
    if (options_.contents_first) {
        frame.deferred = std::move(entry);
    } else {
        ready_.push_back(std::move(entry));
    }
    stack_.push_back(std::move(frame));
}

}  // namespace dorvane::walk
