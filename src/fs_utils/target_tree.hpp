// Writing below a target without following anything found in it.
//
// A restore, a replica, `apply-inc` and the archive extractor fill a directory whose
// contents are not trusted while they work: a link left by an earlier member of a
// chain (an archive entry), or a link, a hard link or a FIFO put there meanwhile, must
// neither carry a write out of the target nor make the command wait. Every entry they
// make goes through `TargetTree`, which keeps the descriptors of the directories it
// made or opened below the target, each reached from its parent's descriptor without
// following a link, so that making an entry costs one call on its directory's
// descriptor.
//
// - A link, a FIFO or a file where a directory belongs is replaced by a new directory.
// - A file is always made new (`O_EXCL|O_NOFOLLOW`): whatever non-directory stands at
//   its name (a link, a hard-linked file, a FIFO, a socket) is removed first, so
//   nothing is truncated or written through, and nothing is opened that could block.
// - An existing file is opened or read only when it is a regular file with no other
//   name (a hard link would carry the write, or the read, to a file outside).
// - A name with a ".." component, an absolute name and an empty file name are refused.
// - The only links followed are the ones the caller allows, and never one the tree
//   made itself: by default a restore's own tablespace links, directly in "pg_tblspc".
//
// Whatever the number of directories below it, a tree keeps at most
// `k_open_directories` descriptors of them open, the most recently used, beside its
// root's, the places attached to it (`attach`) and those its callers hold (a cluster
// may have more directories than a process may open files). One it closed is opened
// again from its parent's, without following a link, when it is next used; the rules
// above hold for it as they held the first time.
//
// Every refusal is an `errors::IoError` with one text for each cause (`refused_name`,
// `not_a_regular_file`, `hard_linked`, `not_a_directory`).
//
// A new backup is filled through a tree of its own (`make_new`): its directory is
// made exclusively and opened without following a link, and below it nothing found is
// replaced, only refused: a link, a FIFO or a file where a directory belongs is ELOOP
// or ENOTDIR, an entry at the name of a file or link to be made is EEXIST. Such a tree
// follows no link at all. Since a descriptor closed to keep the bound no longer pins
// its directory, the tree notes the identity (device and inode) of every
// directory it wrote into, and `check_directories` tells, before the backup is
// recorded as done, whether each still stands at its name: one moved away (its files
// with it) and made again at its name fails the backup. Its subtrees share that note.
// It lies in a backups directory: what it makes is never open to other users
// (directories at most 0750, files at most 0640, whatever mode the caller asks for)
// and, made by root, belongs to the owner of the directory the tree was made in
// (`entry_owner`).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "fs_utils/entry_owner.hpp"
#include "sys/sys.hpp"

namespace dorvane::fs_utils {

// The refusal of a name that does not lie below the target ("..", absolute, empty).
[[nodiscard]] errors::IoError refused_name(const std::filesystem::path& shown);
// An entry that must be an existing regular file is something else (a link, a FIFO,
// a socket, a device, a directory).
[[nodiscard]] errors::IoError not_a_regular_file(const std::filesystem::path& shown);
// Something else than a directory (a link, a file) stands where a directory of a new
// backup belongs.
[[nodiscard]] errors::IoError not_a_directory(const std::filesystem::path& shown);
// An existing file that would be written or read has more than one name.
[[nodiscard]] errors::IoError hard_linked(const std::filesystem::path& shown);

class TargetTree {
public:
    // The descriptors of its directories a tree keeps open at most, beside its root's,
    // its attached places and those in use.
    static constexpr std::size_t k_open_directories = 64;

    // An open directory of the tree. It stays open while it is held, whatever the tree
    // closes meanwhile.
    class Dir {
    public:
        [[nodiscard]] int get() const { return fd_->get(); }

    private:
        friend class TargetTree;
        explicit Dir(std::shared_ptr<const sys::Fd> fd) : fd_(std::move(fd)) {}
        std::shared_ptr<const sys::Fd> fd_;
    };

    // Links (relative to the root) the tree may follow; none given means the links
    // directly in "pg_tblspc" (a restore's own tablespace links).
    using FollowedLinks = std::optional<std::set<std::filesystem::path>>;

    // Opens the target directory itself (a link naming the target is followed: the
    // caller chose that path).
    [[nodiscard]] static sys::Result<std::unique_ptr<TargetTree>> open(const std::filesystem::path& root,
                                                                       FollowedLinks followed = std::nullopt);

    // A tree over the directory `fd` already open (a restore's claimed target), shown as
    // `root` in messages: nothing is reached by that path again.
    [[nodiscard]] static std::unique_ptr<TargetTree> over(std::filesystem::path root, sys::Fd fd,
                                                          FollowedLinks followed = std::nullopt);

    // Opens the directory `root` as `open` does, made first with its missing parents,
    // each with `mode` (less the file-creation mask), where it is missing.
    [[nodiscard]] static sys::Result<std::unique_ptr<TargetTree>> open_made(const std::filesystem::path& root,
                                                                            mode_t mode,
                                                                            FollowedLinks followed = std::nullopt);

    // Makes the directory `name` in `parent` with `mode` (an entry already there, a
    // link included, is EEXIST) and opens it, without following a link, as the root of
    // a tree that refuses what it finds rather than replacing it (a new backup).
    [[nodiscard]] static sys::Result<std::unique_ptr<TargetTree>> make_new(const std::filesystem::path& parent,
                                                                           const std::filesystem::path& name,
                                                                           mode_t mode);

    // Opens the directory `root` (a link naming it is followed), made as `open_made`
    // makes it (with `mode`) where missing, as the root of a tree with the rules of
    // `make_new`, whose entries belong to the owner of `root`.
    [[nodiscard]] static sys::Result<std::unique_ptr<TargetTree>> open_new(const std::filesystem::path& root,
                                                                           mode_t mode = 0700);

    // The directory `relative` (made as `directory` makes it) as the root of a tree of
    // its own, with this tree's rules, on a copy of its descriptor.
    [[nodiscard]] sys::Result<std::unique_ptr<TargetTree>> subtree(const std::filesystem::path& relative);

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // The permission bits a file or directory asked for with `mode` gets in this tree:
    // at most 0640 or 0750 in a tree of a new backup, `mode` itself elsewhere.
    [[nodiscard]] mode_t file_mode(mode_t mode) const { return refuse_ ? mode & k_backup_file_mode : mode; }
    [[nodiscard]] mode_t dir_mode(mode_t mode) const { return refuse_ ? mode & k_backup_dir_mode : mode; }

    // Hands every entry the tree makes from now on (directories, files, links) to
    // `owner` as it makes it, through the descriptor it made it with; nothing found in
    // the tree, nothing reached through a link and no file with other names is ever
    // handed over. Subtrees made afterwards hand over alike. Call it before the tree is
    // used from several threads.
    void hand_to(std::optional<EntryOwner> owner) { owner_ = owner; }

    // Makes the open directory `fd` the directory `relative` of the tree (a tablespace
    // place a restore claimed, at its link "pg_tblspc/<oid>"): what is made below that
    // name goes into it, and the name itself is never looked up again, so its
    // descriptor stays open as long as the tree. Subtrees carry the attachments below
    // their root.
    void attach(const std::filesystem::path& relative, sys::Fd fd);

    // The directory `relative` below the target (the empty path is the target), made
    // with `mode` where it is missing, together with its missing parents. Safe to call
    // from several threads.
    [[nodiscard]] sys::Result<Dir> directory(const std::filesystem::path& relative, mode_t mode = 0700);

    // A new backup's tree: whether every directory it (or a subtree of it) made or
    // took below its root, and the root itself, still is the same directory at its
    // name; the first that is not is named in the error. Nothing to check in a tree of
    // another kind.
    [[nodiscard]] sys::Result<void> check_directories() const;

    // Creates the regular file `relative` for writing (`O_WRONLY` and `extra`), with
    // `mode`, replacing whatever non-directory is there. Its parent is made as
    // `directory` makes it.
    [[nodiscard]] sys::Result<sys::Fd> create_file(const std::filesystem::path& relative, mode_t mode,
                                                   int extra = 0);

    // Opens the existing regular file `relative` with `flags`: none when it is
    // missing. Anything but a regular file there is `not_a_regular_file`, one with
    // other names `hard_linked`; neither is waited on nor written.
    [[nodiscard]] sys::Result<std::optional<sys::Fd>> open_file(const std::filesystem::path& relative, int flags);

    // The whole text of the regular file `relative`: none when it is missing or when
    // what stands there may not be read (anything but a regular file with one name),
    // which the caller then replaces.
    [[nodiscard]] sys::Result<std::optional<std::string>> read_file(const std::filesystem::path& relative);

    // Replaces `relative` whole and durably with `content`: a new file beside it is
    // written, synced and renamed over the name, and the directory is synced. The new
    // file is made with `mode` (less the file-creation mask), or gets the mode (and,
    // where the process may, the owner) of the regular file it replaces when
    // `keep_mode` is set and that file has no other name. With `widest`, the file gets
    // that mode (`mode`, or the replaced file's) within `widest`, whatever the mask.
    [[nodiscard]] sys::Result<void> write_file(const std::filesystem::path& relative, std::span<const std::byte> content,
                                               mode_t mode, bool keep_mode = false,
                                               std::optional<mode_t> widest = std::nullopt);

    // Makes the symbolic link `relative` to `link_target`, replacing whatever
    // non-directory is there. The tree never follows a link it made.
    [[nodiscard]] sys::Result<void> make_symlink(const std::filesystem::path& relative,
                                                 const std::filesystem::path& link_target);

    // Makes `relative` another name of the existing regular file `existing`, both below
    // the target, replacing whatever non-directory is at `relative`.
    [[nodiscard]] sys::Result<void> make_hard_link(const std::filesystem::path& relative,
                                                   const std::filesystem::path& existing);

    // Removes the non-directory `relative`; a missing one is no error.
    [[nodiscard]] sys::Result<void> remove_file(const std::filesystem::path& relative);

    // Syncs the directory `relative` (made as `directory` makes it).
    [[nodiscard]] sys::Result<void> sync_directory(const std::filesystem::path& relative);

private:
    // Where a new backup's directories stand: each one's identity by its path below the
    // top tree's root, the top root's own, and the top root's path.
    struct Ledger {
        struct Identity {
            dev_t dev;
            ino_t ino;
            bool operator==(const Identity&) const = default;
        };
        std::filesystem::path root;
        std::shared_ptr<const sys::Fd> root_fd;
        Identity root_identity{};
        std::mutex mutex;
        std::map<std::filesystem::path, Identity> dirs;
    };
    // An open directory the tree keeps, and its place in the order of use.
    struct Open {
        std::shared_ptr<const sys::Fd> fd;
        std::list<std::filesystem::path>::iterator used;
    };

    TargetTree(std::filesystem::path root, sys::Fd fd, FollowedLinks followed, bool refuse = false);
    // A tree with the rules of `make_new` on the open directory `fd`, whose entries are
    // handed to `owner`: the top of a new backup (`ledger` absent: a new one is
    // started), or a subtree at `prefix` below it.
    [[nodiscard]] static sys::Result<std::unique_ptr<TargetTree>> refusing(
        std::filesystem::path root, sys::Fd fd, std::optional<EntryOwner> owner,
        std::shared_ptr<Ledger> ledger = nullptr, std::filesystem::path prefix = {});

    // `relative` checked and without "." components: refused when it is absolute or
    // holds "..", or (for a file) has no file name.
    [[nodiscard]] sys::Result<std::filesystem::path> checked(const std::filesystem::path& relative, bool file) const;
    // `directory` with the lock held, of a checked path.
    [[nodiscard]] sys::Result<Dir> directory_locked(const std::filesystem::path& relative, mode_t mode);
    // Keeps the directory just opened, closing the least recently used beyond the bound.
    [[nodiscard]] Dir keep_open(const std::filesystem::path& relative, sys::Fd fd);
    // Notes the identity of the directory `relative` of a new backup, opened as `fd`,
    // the first time it is opened; a directory opened again is checked at the end.
    [[nodiscard]] sys::Result<void> note_identity(const std::filesystem::path& relative, int fd);
    // Whether a link at `relative` may be followed.
    [[nodiscard]] bool followed_link(const std::filesystem::path& relative) const;
    // The directory of the checked file path `clean`.
    [[nodiscard]] sys::Result<Dir> parent_of(const std::filesystem::path& clean);
    // Hands the link `clean`, just made in `dir`, to the tree's owner.
    [[nodiscard]] sys::Result<void> hand_over_link(int dir, const std::filesystem::path& clean);
    // Removes whatever non-directory stands at `name` in `dir`.
    [[nodiscard]] sys::Result<void> clear(int dir, const std::filesystem::path& clean);
    // Opens an existing entry that must be a regular file with one name.
    [[nodiscard]] sys::Result<std::optional<sys::Fd>> open_regular(const std::filesystem::path& clean, int flags,
                                                                    bool lenient);

    std::filesystem::path root_;
    FollowedLinks followed_;
    bool refuse_;  // what stands in the way is refused, not replaced
    std::shared_ptr<Ledger> ledger_;  // a new backup's tree only
    std::filesystem::path prefix_;    // this tree's root below the ledger's
    std::optional<EntryOwner> owner_;  // of what the tree makes
    std::mutex mutex_;
    std::shared_ptr<const sys::Fd> root_fd_;
    std::map<std::filesystem::path, Open> dirs_;  // below the root, at most `k_open_directories`
    std::list<std::filesystem::path> used_;       // most recently used first
    std::set<std::filesystem::path> made_links_;
    // The places given with `attach`, kept open for the tree's life.
    std::map<std::filesystem::path, std::shared_ptr<const sys::Fd>> attached_;
};

}  // namespace dorvane::fs_utils
