/*
 * Builds the shared error values: each builder joins a `Kind`, a message and, where one is given,
 * a cause. Most go through `keyed`, which takes a message key and named arguments, with paths
 * turned into text by `path_text`. An `IoError` is moved into a shared cause here, while a
 * `CausePtr` is passed on as it came. The builders keep no state, and only
 * `file_system_write_error` asks the system for anything: it finds the mount point and the free
 * room while the error is being built.
 */
#include "common_errors.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "catalog/backup.hpp"

namespace dorvane::common_errors {

namespace {

using ::errors::Message;
using ::errors::path_text;
using ::errors::share;

// The kind and the key are chosen separately, and neither follows from the other: two kinds may
// use one key, and one kind may use two. Argument names are plain strings, so the compiler does
// not notice one that the message does not use. The cause stays null for errors that come from a
// check instead of a failed call.
Error keyed(Kind kind, const char* key, tolmen::Args args, CausePtr cause = nullptr) {
    return Error(kind, Message::keyed(key, std::move(args)), std::move(cause));
}

tolmen::Args path_arg(const Path& path) { return {{"path", path_text(path)}}; }

// The mount point of the file system that holds `path` (which need not exist): the
// highest of its existing ancestors on the same device.
Path mount_point(const Path& path) {
    // Two climbs: the first finds something that exists, the second goes on up while the device
    // stays the same. If "/mnt/data" is a mount and "/mnt/data/new/file" does not exist yet, the
    // first stops at "/mnt/data" and the second stays there, because "/mnt" is on another device.
    Path at = path;
    struct ::stat st {};
    // Any failure moves one level up, not just a missing name, so an ancestor that cannot be
    // examined is passed over too.
    while (::lstat(at.c_str(), &st) != 0) {
        // The parent of "/" is "/" again, so without this exit the loop would never end if the
        // root could not be examined. An emptied relative path leaves here too.
        if (!at.has_relative_path()) {
            return at;
        }
        at = at.parent_path();
    }
    // The device is fixed before the second climb, so each parent is compared with the starting
    // point.
    const dev_t device = st.st_dev;
    while (at.has_relative_path()) {
        const Path parent = at.parent_path();
        struct ::stat above {};
        // A parent that cannot be examined ends the climb like a change of device, and the last
        // directory known to match is the answer.
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != device) {
            break;
        }
        at = parent;
    }
    return at;
}

// The order matters: both parameters are paths, so swapped arguments compile and give a message
// that points the wrong way.
tolmen::Args from_to(const Path& from, const Path& to) {
    return {{"from", path_text(from)}, {"to", path_text(to)}};
}

}  // namespace

Error copy_file_error(const Path& from, const Path& to, IoError cause) {
    return keyed(Kind::CopyFileError, "copy_file_error", from_to(from, to), share(std::move(cause)));
}
// Uses the key of `copy_file_error`, so both messages read alike and only the kind tells them
// apart.
Error copy_files_error(const Path& from, const Path& to, CausePtr cause) {
    return keyed(Kind::CopyFilesError, "copy_file_error", from_to(from, to), std::move(cause));
}
// The key ends in "_common" here and in the next three builders, so a key cannot be derived from
// the builder's name.
Error make_dir_error(const Path& path, IoError cause) {
    return keyed(Kind::MakeDirError, "make_dir_error_common", path_arg(path), share(std::move(cause)));
}
// The message has no path argument; only the cause can say which directory was meant.
Error create_temp_dir_error(IoError cause) {
    return keyed(Kind::CreateTempDirError, "create_temp_dir_error_common", {}, share(std::move(cause)));
}
Error remove_temp_dir_error(IoError cause) {
    return keyed(Kind::RemoveTempDirError, "remove_temp_dir_error_common", {}, share(std::move(cause)));
}
Error canonicalize_error(const Path& path, IoError cause) {
    return keyed(Kind::CanonicalizeError, "canonicalize_error_common", path_arg(path), share(std::move(cause)));
}
Error walk_dir_error(CausePtr cause) { return keyed(Kind::WalkDirError, "walk_dir_error", {}, std::move(cause)); }
// The text is the bare variant name and not a message key, so all detail has to come from the
// cause.
Error wd_error(CausePtr cause) { return Error(Kind::WdError, Message::text("WdError"), std::move(cause)); }
Error open_file_error(const Path& path, IoError cause) {
    return keyed(Kind::OpenFileError, "open_file_error", path_arg(path), share(std::move(cause)));
}
Error create_file_error(const Path& path, IoError cause) {
    return keyed(Kind::CreateFileError, "create_file_error", path_arg(path), share(std::move(cause)));
}
Error remove_file(const Path& path, IoError cause) {
    return keyed(Kind::RemoveFile, "remove_file", path_arg(path), share(std::move(cause)));
}
Error wal_rename_error(const Path& from, const Path& to, IoError cause) {
    return keyed(Kind::WalRenameError, "wal_rename_error", from_to(from, to), share(std::move(cause)));
}
Error flush_error(const Path& path, IoError cause) {
    return keyed(Kind::FlushError, "flush_error", path_arg(path), share(std::move(cause)));
}
Error metadata_error(const Path& path, IoError cause) {
    return keyed(Kind::MetadataError, "metadata_error", path_arg(path), share(std::move(cause)));
}
// No system call failed here, so a cause is made up from text. It carries `base`, since the
// message itself is given only `path`.
Error prefix_error(const Path& path, const Path& base) {
    return keyed(Kind::PrefixError, "prefix_error", path_arg(path),
                 share(::errors::TextError("prefix not found: " + path_text(base))));
}
// Has the same kind as `write_file_error`, so code that tests the kind treats both alike; the
// extra mount and room appear only in the message.
Error file_system_write_error(const Path& path, IoError cause) {
    std::error_code ec;
    // `mount_point` climbs by parent paths, and a relative path would run out before it reached a
    // mount. If the working directory cannot be found, the result is empty, the room query below
    // fails and "?" is reported.
    const Path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    // Removes "." and ".." by text alone, so that each parent step really goes one level up:
    // "/a/b/../c" becomes "/a/c".
    const Path mount = mount_point(absolute.lexically_normal());
    struct ::statvfs room {};
    // Stays "?" when the room cannot be read, so the write error is still reported with its own
    // cause.
    std::string available = "?";
    if (::statvfs(mount.c_str(), &room) == 0) {
        // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`: 2560
        // blocks of 4096 bytes are 10485760 bytes. The cast comes first so that the product is
        // computed in 64 bits.
        available = catalog::backup::Size{static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize}.to_string();
    }
    return keyed(Kind::WriteFileError, "file_system_write_error",
                 {{"path", path_text(path)}, {"mount", path_text(mount)}, {"available", available}},
                 share(std::move(cause)));
}
Error write_file_error(const Path& path, IoError cause) {
    return keyed(Kind::WriteFileError, "write_file_error", path_arg(path), share(std::move(cause)));
}
Error not_found(const Path& path, IoError cause) {
    return keyed(Kind::NotFound, "not_found", path_arg(path), share(std::move(cause)));
}
Error parent_dir_not_found(const Path& path) {
    return keyed(Kind::ParentDirNotFound, "parent_dir_not_found", path_arg(path));
}
Error permission_set_error(const Path& path, IoError cause) {
    return keyed(Kind::PermissionSetError, "permission_set_error", path_arg(path), share(std::move(cause)));
}
Error control_file_error(CausePtr cause) {
    return keyed(Kind::ControlFileError, "control_file_error", {}, std::move(cause));
}
Error replication_backup_start(CausePtr cause) {
    return keyed(Kind::ReplicationBackupStart, "replication_backup_start", {}, std::move(cause));
}
Error replication_backup_stream_resolve(CausePtr cause) {
    return keyed(Kind::ReplicationBackupStreamResolve, "replication_backup_stream_resolve", {}, std::move(cause));
}
Error start_replication_wal_stream(CausePtr cause) {
    return keyed(Kind::StartReplicationWalStream, "start_replication_wal_stream", {}, std::move(cause));
}
Error join_thread_error(CausePtr cause) {
    return keyed(Kind::JoinThreadError, "join_thread_error", {}, std::move(cause));
}
Error client_connection(CausePtr cause) {
    return keyed(Kind::ClientConnection, "client_connection", {}, std::move(cause));
}
Error done_wal_stream(CausePtr cause) { return keyed(Kind::DoneWalStream, "done_wal_stream", {}, std::move(cause)); }
Error send_end_wal(CausePtr cause) { return keyed(Kind::SendEndWal, "send_end_wal", {}, std::move(cause)); }
Error lsn_str_parse(CausePtr cause) { return keyed(Kind::LsnStrParse, "lsn_str_parse", {}, std::move(cause)); }
Error no_tablespace_error() { return keyed(Kind::NoTablespaceError, "no_tablespace_error", {}); }
Error parse_db_oid_from_path_component(const Path& path, CausePtr cause) {
    return keyed(Kind::ParseDbOidFromPathComponent, "parse_db_oid_from_path_component", path_arg(path),
                 std::move(cause));
}
Error seek_error(IoError cause) { return keyed(Kind::SeekError, "seek_error", {}, share(std::move(cause))); }
Error create_symlink_failed(const Path& from, const Path& to, IoError cause) {
    return keyed(Kind::CreateSymlinkFailed, "create_symlink_failed", from_to(from, to), share(std::move(cause)));
}
// All three parameters are strings, so the compiler does not catch `expected` and `found` in the
// wrong order.
Error backup_checksum_mismatch(const std::string& id, const std::string& expected, const std::string& found) {
    return keyed(Kind::BackupChecksumMismatch, "backup_checksum_mismatch",
                 {{"id", id}, {"expected", expected}, {"found", found}});
}
Error get_file_name_error(const Path& path) {
    return keyed(Kind::GetFileNameError, "get_file_name_error", path_arg(path));
}
// The sentence is put together here instead of being looked up by key, so a change of wording is
// made in this line.
Error read_symlink_failed(const Path& path, IoError cause) {
    return Error(Kind::ReadSymlinkFailed, Message::text("Failed to read symlink \"" + path_text(path) + "\""),
                 share(std::move(cause)));
}
Error read_file(const Path& path, IoError cause) {
    return keyed(Kind::ReadFile, "read_file_error", path_arg(path), share(std::move(cause)));
}
Error no_progenitor_backup(const std::string& relative_id) {
    return keyed(Kind::NoProgenitorBackup, "no_progenitor_backup", {{"relative_id", relative_id}});
}
Error unexpected_io_error(IoError cause) {
    return keyed(Kind::UnexpectedIoError, "unexpected_io_error", {}, share(std::move(cause)));
}
Error finish_archive_error(const Path& path, CausePtr cause) {
    return keyed(Kind::FinishArchiveError, "finish_archive_error", path_arg(path), std::move(cause));
}
Error remote_error(CausePtr cause) {
    return Error(Kind::RemoteError, Message::text("RemoteError"), std::move(cause));
}
// Shares its key with `create_symlink_failed`; the kind alone marks the link as remote. The cause
// comes already shared because it need not be an `IoError`.
Error create_remote_symlink_failed(const Path& from, const Path& to, CausePtr cause) {
    return keyed(Kind::CreateRemoteSymlinkFailed, "create_symlink_failed", from_to(from, to), std::move(cause));
}

Error backup_entry_refused(const Path& path) {
    return keyed(Kind::BackupEntryRefused, "backup_entry_refused", path_arg(path));
}
// Keeps the kind of `backup_entry_refused` and changes only the key, so a handler for that kind
// covers both cases.
Error backup_directory_refused(const Path& path) {
    return keyed(Kind::BackupEntryRefused, "backup_directory_refused", path_arg(path));
}
Error layout_link_broken(const Path& path, const Path& target, IoError cause) {
    return keyed(Kind::LayoutLinkBroken, "layout_link_broken",
                 {{"path", ::errors::path_text(path)}, {"target", ::errors::path_text(target)}},
                 share(std::move(cause)));
}
// The directory is handed over under the argument name "path", not under its parameter name.
Error backup_directory_moved(const Path& backup_dir, IoError cause) {
    return keyed(Kind::BackupDirectoryMoved, "backup_directory_moved", path_arg(backup_dir), share(std::move(cause)));
}
Error backup_file_hard_linked(const Path& path) {
    return keyed(Kind::BackupFileHardLinked, "backup_file_hard_linked", path_arg(path));
}

}  // namespace dorvane::common_errors
