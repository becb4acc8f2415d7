// The error kinds shared by all modules: file-system operations on named paths,
// walks, the control file, the replication stream, task joins, the client
// connection, log-position texts, tablespaces, the backup checksum, archives and
// remote operations.
//
// A module returns `common_errors::Error` as it is or wraps it as the cause of a
// variant of its own. Each variant has a builder of the same name in snake case that
// takes the variant's fields and its cause.
#pragma once

#include <filesystem>
#include <string>

#include "errors/error.hpp"

namespace dorvane::common_errors {

enum class Kind {
    CopyFileError,
    CopyFilesError,
    MakeDirError,
    CreateTempDirError,
    RemoveTempDirError,
    CanonicalizeError,
    WalkDirError,
    WdError,
    OpenFileError,
    CreateFileError,
    RemoveFile,
    WalRenameError,
    FlushError,
    MetadataError,
    PrefixError,
    WriteFileError,
    NotFound,
    ParentDirNotFound,
    PermissionSetError,
    ControlFileError,
    ReplicationBackupStart,
    ReplicationBackupStreamResolve,
    StartReplicationWalStream,
    JoinThreadError,
    ClientConnection,
    DoneWalStream,
    SendEndWal,
    LsnStrParse,
    NoTablespaceError,
    ParseDbOidFromPathComponent,
    SeekError,
    CreateSymlinkFailed,
    BackupChecksumMismatch,
    GetFileNameError,
    ReadSymlinkFailed,
    ReadFile,
    NoProgenitorBackup,
    UnexpectedIoError,
    FinishArchiveError,
    RemoteError,
    CreateRemoteSymlinkFailed,
    // Added: an entry of a backup directory that is neither a regular file nor a
    // directory where files are read (a symbolic link, FIFO, socket or device).
    BackupEntryRefused,
    // Added: a file of a backup that is to be written but has other hard links, so a
    // write would change a file outside the backup too.
    BackupFileHardLinked,
    // Added: a link the cluster's layout needs ("pg_wal", "pg_tblspc/<oid>") leads
    // nowhere, so a copy of the cluster could not start.
    LayoutLinkBroken,
    // Added: a directory of a new backup no longer stands at its name (moved away, or
    // replaced) after the backup wrote into it.
    BackupDirectoryMoved,
};

using Error = ::errors::Error<Kind>;
using Path = std::filesystem::path;
using ::errors::CausePtr;
using ::errors::IoError;

// Builders. An I/O cause is an `IoError`; any other cause is passed already shared.
[[nodiscard]] Error copy_file_error(const Path& from, const Path& to, IoError cause);
[[nodiscard]] Error copy_files_error(const Path& from, const Path& to, CausePtr cause);
[[nodiscard]] Error make_dir_error(const Path& path, IoError cause);
[[nodiscard]] Error create_temp_dir_error(IoError cause);
[[nodiscard]] Error remove_temp_dir_error(IoError cause);
[[nodiscard]] Error canonicalize_error(const Path& path, IoError cause);
[[nodiscard]] Error walk_dir_error(CausePtr cause);
[[nodiscard]] Error wd_error(CausePtr cause);
[[nodiscard]] Error open_file_error(const Path& path, IoError cause);
[[nodiscard]] Error create_file_error(const Path& path, IoError cause);
[[nodiscard]] Error remove_file(const Path& path, IoError cause);
[[nodiscard]] Error wal_rename_error(const Path& from, const Path& to, IoError cause);
[[nodiscard]] Error flush_error(const Path& path, IoError cause);
[[nodiscard]] Error metadata_error(const Path& path, IoError cause);
[[nodiscard]] Error prefix_error(const Path& path, const Path& base);
[[nodiscard]] Error write_file_error(const Path& path, IoError cause);
// A write into `path` failed: names the file written and the file system it lies on
// (its mount point and the room left there), so that a full disk is found where it is.
[[nodiscard]] Error file_system_write_error(const Path& path, IoError cause);
[[nodiscard]] Error not_found(const Path& path, IoError cause);
[[nodiscard]] Error parent_dir_not_found(const Path& path);
[[nodiscard]] Error permission_set_error(const Path& path, IoError cause);
[[nodiscard]] Error control_file_error(CausePtr cause);
[[nodiscard]] Error replication_backup_start(CausePtr cause);
[[nodiscard]] Error replication_backup_stream_resolve(CausePtr cause);
[[nodiscard]] Error start_replication_wal_stream(CausePtr cause);
[[nodiscard]] Error join_thread_error(CausePtr cause);
[[nodiscard]] Error client_connection(CausePtr cause);
[[nodiscard]] Error done_wal_stream(CausePtr cause);
[[nodiscard]] Error send_end_wal(CausePtr cause);
[[nodiscard]] Error lsn_str_parse(CausePtr cause);
[[nodiscard]] Error no_tablespace_error();
[[nodiscard]] Error parse_db_oid_from_path_component(const Path& path, CausePtr cause);
[[nodiscard]] Error seek_error(IoError cause);
[[nodiscard]] Error create_symlink_failed(const Path& from, const Path& to, IoError cause);
[[nodiscard]] Error backup_checksum_mismatch(const std::string& id, const std::string& expected,
                                             const std::string& found);
[[nodiscard]] Error get_file_name_error(const Path& path);
[[nodiscard]] Error read_symlink_failed(const Path& path, IoError cause);
[[nodiscard]] Error read_file(const Path& path, IoError cause);
[[nodiscard]] Error no_progenitor_backup(const std::string& relative_id);
[[nodiscard]] Error unexpected_io_error(IoError cause);
[[nodiscard]] Error finish_archive_error(const Path& path, CausePtr cause);
[[nodiscard]] Error remote_error(CausePtr cause);
[[nodiscard]] Error create_remote_symlink_failed(const Path& from, const Path& to, CausePtr cause);
[[nodiscard]] Error backup_entry_refused(const Path& path);
// A directory of a backup where the server keeps a file of that name (`BackupEntryRefused`).
[[nodiscard]] Error backup_directory_refused(const Path& path);
[[nodiscard]] Error layout_link_broken(const Path& path, const Path& target, IoError cause);
[[nodiscard]] Error backup_directory_moved(const Path& backup_dir, IoError cause);
[[nodiscard]] Error backup_file_hard_linked(const Path& path);

}  // namespace dorvane::common_errors
