/*
 * Moves files and makes, lists, chmods, links and removes entries on a remote host over one SFTP
 * session, returning failures as errors that name the operation and the path. The functions share
 * the `Session`: they use its SFTP channel, ask it whether the last failure was a missing entry,
 * and tell it which entries changed. New directories also go into `session.changed_dirs`.
 * `sftp_sync_changed_dirs` drains that set, so it belongs after the work it has to make durable.
 * Existence checks look at the name itself before following a link, so absent, present and wrong
 * kind stay distinct results.
 */
#include "subcommands/restore/sftp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "subcommands/restore/remote_commands.hpp"
#include "subcommands/restore/ssh_session.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::restore::remote_restore {

namespace fs = std::filesystem;
using ::errors::IoError;

namespace {

// 256 KiB, the buffer size for both sending and receiving. It is held on the heap, and either side
// may move less per call.
constexpr std::size_t k_chunk = 262144;

std::string path_text(const fs::path& path) { return ::errors::path_text(path); }

}  // namespace

// True when the path is of the wanted kind, false only when nothing stands at that name, and an
// error for another kind. A dangling link is an error, not false: the first stat finds the link
// and the second, which follows it, fails. Callers can therefore take false as leave to create the
// entry.
std::expected<bool, Error> sftp_check_kind(Session& session, const fs::path& path, bool directory) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (session.stat(path, false, attrs) != 0) {
        if (session.no_such_file()) {
            return false;
        }
        return std::unexpected(session.error(fmt::format("lstat \"{}\"", path_text(path))));
    }
    // The remote host resolves a link: a relative target against the link's own
    // directory, and a loop ends with an error.
    if (LIBSSH2_SFTP_S_ISLNK(attrs.permissions) && session.stat(path, true, attrs) != 0) {
        return std::unexpected(session.error(fmt::format("stat \"{}\"", path_text(path))));
    }
    if (directory ? LIBSSH2_SFTP_S_ISDIR(attrs.permissions) : LIBSSH2_SFTP_S_ISREG(attrs.permissions)) {
        return true;
    }
    return std::unexpected(directory ? remote_path_not_dir(path) : remote_path_not_file(path));
}

// The whole listing or an error, never a partial one. "." and ".." are left out, since
// `sftp_remove_dir_all` recurses into whatever is returned here.
std::expected<std::vector<RemoteDirEntry>, Error> sftp_list_dir(Session& session, const fs::path& path) {
    const std::string& p = path.native();
    LIBSSH2_SFTP_HANDLE* dir =
        libssh2_sftp_open_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (dir == nullptr) {
        return std::unexpected(session.error(fmt::format("list \"{}\"", path_text(path))));
    }
    std::vector<RemoteDirEntry> entries;
    std::array<char, 4096> name{};
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        // Returns the length of the name, 0 at the end of the directory, or a negative code, which
        // includes a name too long for the buffer.
        const int n = libssh2_sftp_readdir(dir, name.data(), name.size(), &attrs);
        if (n < 0) {
            // The error is built before the handle is closed, because the close is another request
            // on the session and may replace the failure it reports.
            Error e = session.error(fmt::format("list \"{}\"", path_text(path)));
            libssh2_sftp_closedir(dir);
            return std::unexpected(std::move(e));
        }
        if (n == 0) {
            break;
        }
        std::string entry(name.data(), static_cast<std::size_t>(n));
        if (entry != "." && entry != "..") {
            // Without permissions from the server the kind is unknown and the entry counts as not
            // a directory.
            const bool is_dir = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
                                LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
            entries.push_back(RemoteDirEntry{std::move(entry), is_dir});
        }
    }
    libssh2_sftp_closedir(dir);
    return entries;
}

// Walks up from `path` to the nearest existing directory, then creates what was missing on the way
// back down. With only "/a" present, "/a/b/c" collects "/a/b/c" and "/a/b", then makes "/a/b"
// first. Each new directory is requested with `mode`; existing ones keep theirs. An ancestor that
// is not a directory fails the walk before anything is made.
std::expected<void, Error> sftp_create_path(Session& session, const fs::path& path, std::uint32_t mode) {
    std::vector<fs::path> missing;
    for (fs::path current = path; !current.empty();) {
        if (TRY(sftp_check_kind(session, current, true))) {
            break;
        }
        missing.push_back(current);
        fs::path parent = current.parent_path();
        // The root is its own parent, so without this stop the walk would not end. A relative path
        // ends at the loop condition instead, when its parent becomes empty.
        if (parent == current) {
            break;
        }
        current = std::move(parent);
    }
    // Outermost first: an SFTP mkdir makes a single level and needs its parent to exist.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string& p = it->native();
        if (libssh2_sftp_mkdir_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()), static_cast<long>(mode)) !=
            0) {
            return std::unexpected(session.error(fmt::format("mkdir \"{}\"", path_text(*it))));
        }
        session.entry_changed(*it);
        session.changed_dirs.insert(*it);
    }
    return {};
}

// Unlike `sftp_create_path`, this makes one level and fails when the name is already taken or the
// parent is missing.
std::expected<void, Error> sftp_make_dir(Session& session, const fs::path& path, std::uint32_t mode) {
    const std::string& p = path.native();
    if (libssh2_sftp_mkdir_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()), static_cast<long>(mode)) != 0) {
        return std::unexpected(session.error(fmt::format("mkdir \"{}\"", path_text(path))));
    }
    session.entry_changed(path);
    session.changed_dirs.insert(path);
    return {};
}

std::expected<std::uint64_t, Error> sftp_send(Session& session, const fs::path& local, const fs::path& remote,
                                              std::uint32_t mode, bool create_parent) {
    // A backup's file: a link at its name is not followed, a FIFO does not block the
    // open, and only a regular file is sent.
    auto fd = sys::open(local, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        const int code = fd.error().code();
        // No such name, a link refused by O_NOFOLLOW, a special file that cannot be opened, or a
        // path through something that is not a directory: all count as a missing local file. Other
        // codes, such as a permission failure, keep their own error.
        if (code == ENOENT || code == ELOOP || code == ENXIO || code == ENOTDIR) {
            return std::unexpected(missing_local_file(local));
        }
        return std::unexpected(file_error_io(fd.error()));
    }
    return sftp_send_open(session, fd->get(), local, remote, mode, create_parent);
}

// Sends from the descriptor's current position to its end and returns the bytes read, which need
// not equal the size seen by fstat. The descriptor stays the caller's to close; `local` only names
// the file in errors.
std::expected<std::uint64_t, Error> sftp_send_open(Session& session, int local_fd, const fs::path& local,
                                                   const fs::path& remote, std::uint32_t mode, bool create_parent) {
    const auto st = sys::fstat(local_fd, local);
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(missing_local_file(local));
    }
    if (create_parent) {
        const fs::path parent = remote.parent_path();
        // A bare name such as "file" has an empty parent, and the root is its own parent; neither
        // names a folder to create.
        if (parent.empty() || parent == remote) {
            return std::unexpected(destination_path_must_contain_folder(remote));
        }
        TRY(sftp_create_path(session, parent, 0700));
    }
    const std::string& p = remote.native();
    // A new file: the exclusive create neither follows a link nor opens a FIFO at the
    // name. What stands there (a file written before, a link, a FIFO, another name of
    // a file outside) is removed and the create tried once more.
    const auto create = [&] {
        return libssh2_sftp_open_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()),
                                    LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, static_cast<long>(mode),
                                    LIBSSH2_SFTP_OPENFILE);
    };
    LIBSSH2_SFTP_HANDLE* handle = create();
    // A missing entry here means the parent directory is absent, which an unlink cannot cure, so
    // that failure goes straight to the error below.
    if (handle == nullptr && !session.no_such_file()) {
        if (libssh2_sftp_unlink_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size())) == 0) {
            session.entry_changed(remote);
            handle = create();
        }
    }
    if (handle == nullptr) {
        return std::unexpected(session.error(fmt::format("open \"{}\" for writing", path_text(remote))));
    }
    session.entry_changed(remote);
    // A failed send leaves no partial file behind where the host lets us remove it.
    const auto abandon = [&](Error e) {
        // `e` is complete before this runs, so the close and the unlink cannot change the reported
        // cause. Both are best effort and their results are dropped.
        libssh2_sftp_close_handle(handle);
        (void)libssh2_sftp_unlink_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()));
        return std::unexpected(std::move(e));
    };
    std::vector<char> buffer(k_chunk);
    std::uint64_t sent = 0;
    for (;;) {
        const ssize_t n = ::read(local_fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return abandon(file_error_io(IoError(errno, local)));
        }
        if (n == 0) {
            break;
        }
        // The library may accept fewer bytes than offered. If it takes 30000 of 262144, the next
        // call offers the remaining 232144 from offset 30000.
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = libssh2_sftp_write(handle, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                return abandon(file_error_text(
                    session.error(fmt::format("write \"{}\"", path_text(remote))).arg("text")));
            }
            done += static_cast<std::size_t>(w);
        }
        sent += static_cast<std::uint64_t>(n);
    }
    // Success is reported only once the host has synced the data. A server that rejects the fsync
    // request fails the send, and the file is removed.
    if (libssh2_sftp_fsync(handle) != 0) {
        return abandon(session.error(fmt::format("fsync \"{}\"", path_text(remote))));
    }
    // The handle is given up by this call whatever its result, so a failure removes the file
    // directly; `abandon` would close the handle a second time.
    if (libssh2_sftp_close_handle(handle) != 0) {
        Error e = session.error(fmt::format("close \"{}\"", path_text(remote)));
        (void)libssh2_sftp_unlink_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()));
        return std::unexpected(std::move(e));
    }
    return sent;
}

// None when the remote name is absent or is not a regular file, a link included; an empty file
// gives 0 instead. Callers must keep the two apart.
std::expected<std::optional<std::uint64_t>, Error> sftp_recv(Session& session, const fs::path& remote,
                                                             const fs::path& local) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (session.stat(remote, false, attrs) != 0) {
        if (session.no_such_file()) {
            return std::nullopt;
        }
        return std::unexpected(session.error(fmt::format("lstat \"{}\"", path_text(remote))));
    }
    if (!LIBSSH2_SFTP_S_ISREG(attrs.permissions)) {
        return std::nullopt;
    }
    const std::string& p = remote.native();
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()),
                                                       LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (handle == nullptr) {
        return std::unexpected(session.error(fmt::format("open \"{}\" for reading", path_text(remote))));
    }
    // Closes the remote handle on every return below. The result of that close is not needed, as
    // nothing was written through it.
    std::unique_ptr<LIBSSH2_SFTP_HANDLE, decltype(&libssh2_sftp_close_handle)> owned(handle,
                                                                                   &libssh2_sftp_close_handle);
    // Opened only after the remote file is open, because O_TRUNC empties an existing local file
    // and an unreadable source must not cost its contents.
    auto fd = sys::open(local, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd) {
        return std::unexpected(file_error_io(fd.error()));
    }
    std::vector<char> buffer(k_chunk);
    std::uint64_t received = 0;
    for (;;) {
        const ssize_t n = libssh2_sftp_read(handle, buffer.data(), buffer.size());
        if (n < 0) {
            return std::unexpected(
                file_error_text(session.error(fmt::format("read \"{}\"", path_text(remote))).arg("text")));
        }
        if (n == 0) {
            break;
        }
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = ::write(fd->get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                return std::unexpected(file_error_io(IoError(errno, local)));
            }
            done += static_cast<std::size_t>(w);
        }
        received += static_cast<std::uint64_t>(n);
    }
    // Closed explicitly because a delayed write error can surface at close; the destructor would
    // have no way to report it.
    if (auto closed = sys::close(std::move(*fd), local); !closed) {
        return std::unexpected(file_error_io(closed.error()));
    }
    return std::optional<std::uint64_t>(received);
}

// Depth first, since rmdir accepts only an empty directory. The first failure stops the removal
// and leaves the rest of the tree in place.
std::expected<void, Error> sftp_remove_dir_all(Session& session, const fs::path& path) {
    const std::string& p = path.native();
    const std::vector<RemoteDirEntry> entries = TRY(sftp_list_dir(session, path));
    for (const RemoteDirEntry& entry : entries) {
        const fs::path child = path / entry.name;
        if (entry.is_dir) {
            TRY(sftp_remove_dir_all(session, child));
            continue;
        }
        const std::string& c = child.native();
        if (libssh2_sftp_unlink_ex(session.sftp, c.c_str(), static_cast<unsigned>(c.size())) != 0) {
            return std::unexpected(session.error(fmt::format("remove \"{}\"", path_text(child))));
        }
    }
    if (libssh2_sftp_rmdir_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size())) != 0) {
        return std::unexpected(session.error(fmt::format("rmdir \"{}\"", path_text(path))));
    }
    // A removed directory can no longer be opened, so leaving it in the set would make
    // `sftp_sync_changed_dirs` fail.
    session.changed_dirs.erase(path);
    session.entry_changed(path);
    return {};
}

// The mode of the name itself, not of a link's target, with the file type bits still in it. None
// when the name is absent.
std::expected<std::optional<std::uint32_t>, Error> sftp_entry_mode(Session& session, const fs::path& path) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (session.stat(path, false, attrs) != 0) {
        if (session.no_such_file()) {
            return std::nullopt;
        }
        return std::unexpected(session.error(fmt::format("lstat \"{}\"", path_text(path))));
    }
    // A zero mode could pass for a real one, so absent permissions are an error.
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) == 0) {
        return std::unexpected(session.error(fmt::format("lstat \"{}\" (no permissions given)", path_text(path))));
    }
    return static_cast<std::uint32_t>(attrs.permissions);
}

std::expected<void, Error> sftp_set_mode(Session& session, const fs::path& path, std::uint32_t mode) {
    const std::string& p = path.native();
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // Only the permissions are flagged as present, so size, owner and times are not part of the
    // request.
    attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    // Drops the file type bits, so a value from `sftp_entry_mode` can be passed back: 0100640
    // becomes 0640.
    attrs.permissions = mode & 07777;
    if (libssh2_sftp_stat_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()), LIBSSH2_SFTP_SETSTAT, &attrs) !=
        0) {
        return std::unexpected(session.error(fmt::format("chmod \"{}\"", path_text(path))));
    }
    return {};
}

// Fails on a directory that still has entries, where `sftp_remove_dir_all` would delete them.
std::expected<void, Error> sftp_remove_empty_dir(Session& session, const fs::path& path) {
    const std::string& p = path.native();
    if (libssh2_sftp_rmdir_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size())) != 0) {
        return std::unexpected(session.error(fmt::format("rmdir \"{}\"", path_text(path))));
    }
    session.changed_dirs.erase(path);
    session.entry_changed(path);
    return {};
}

// An absent file counts as removed, so a repeated call succeeds; no change is reported to the
// session then.
std::expected<void, Error> sftp_remove_file(Session& session, const fs::path& path) {
    const std::string& p = path.native();
    if (libssh2_sftp_unlink_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size())) != 0) {
        if (session.no_such_file()) {
            return {};
        }
        return std::unexpected(session.error(fmt::format("remove \"{}\"", path_text(path))));
    }
    session.entry_changed(path);
    return {};
}

// Replaces whatever stands at `link`, including a whole directory tree. `target` is stored as
// given and is not checked for existence.
std::expected<void, Error> sftp_symlink_force(Session& session, const fs::path& target, const fs::path& link) {
    const std::string& l = link.native();
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (session.stat(link, false, attrs) == 0) {
        // The stat did not follow links, so a link to a directory is unlinked below and its
        // target's contents are left alone.
        if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) {
            TRY(sftp_remove_dir_all(session, link));
        } else if (libssh2_sftp_unlink_ex(session.sftp, l.c_str(), static_cast<unsigned>(l.size())) != 0) {
            return std::unexpected(session.error(fmt::format("remove \"{}\"", path_text(link))));
        }
    } else if (!session.no_such_file()) {
        return std::unexpected(session.error(fmt::format("lstat \"{}\"", path_text(link))));
    }
    // The link is made by the remote host's `ln`: the SFTP symlink request of the
    // library fails against OpenSSH's server (which also takes its two paths in the
    // opposite order of the protocol draft).
    const ExecResult made =
        TRY(run_remote_command_checked(session, "ln -s -- " + shell_quote(target.native()) + " " + shell_quote(l),
                                       session.timeouts.operation));
    // The command ran but `ln` refused; its error output is the only account of the reason, so it
    // goes into the message.
    if (made.exit_status != 0) {
        return std::unexpected(ssh2_text(fmt::format("symlink \"{}\" -> \"{}\": {}", path_text(link),
                                                     path_text(target), made.err)));
    }
    session.entry_changed(link);
    return {};
}

// Syncs the directory's entries, not the contents of the files in it, and leaves `changed_dirs` to
// the caller.
std::expected<void, Error> sftp_sync_dir(Session& session, const fs::path& path) {
    // A directory opened for reading gives a file handle on which the server's fsync
    // extension syncs the directory itself.
    const std::string& p = path.native();
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(session.sftp, p.c_str(), static_cast<unsigned>(p.size()),
                                                       LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (handle == nullptr) {
        return std::unexpected(session.error(fmt::format("open \"{}\" to sync it", path_text(path))));
    }
    if (libssh2_sftp_fsync(handle) != 0) {
        Error e = session.error(fmt::format("fsync \"{}\"", path_text(path)));
        libssh2_sftp_close_handle(handle);
        return std::unexpected(std::move(e));
    }
    if (libssh2_sftp_close_handle(handle) != 0) {
        return std::unexpected(session.error(fmt::format("close \"{}\"", path_text(path))));
    }
    return {};
}

// A directory leaves the set only after its sync succeeds, so after a failure it and the remaining
// ones are still there for another call.
std::expected<void, Error> sftp_sync_changed_dirs(Session& session) {
    while (!session.changed_dirs.empty()) {
        // A copy, not a reference, because the erase below destroys the element in the set.
        const fs::path dir = *session.changed_dirs.begin();
        TRY(sftp_sync_dir(session, dir));
        session.changed_dirs.erase(dir);
    }
    return {};
}

}  // namespace dorvane::subcommands::restore::remote_restore
