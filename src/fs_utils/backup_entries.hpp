// Reading a backup directory without trusting what it holds.
//
// Whoever can write into a backups directory can put a symbolic link, a FIFO, a socket
// or a device where a backup keeps its files. Nothing inside a backup directory is
// therefore followed: the walks over a backup do not follow links (not even at their
// roots), and every file of a backup is opened so that no link on its path is
// followed (openat2 refusing links, or a walk one component at a time with O_NOFOLLOW
// where the kernel lacks it), so a link swapped in after a walk listed
// the tree is refused too. A backup holds no link at all: a plain backup keeps each
// tablespace as a directory "pg_tblspc/<oid>" (the direct copy follows the server's
// links, a stream unpacks each tablespace's archive there, and the links of an archive
// are never taken), and a compressed backup keeps its links inside its archives. Any
// entry that is neither a regular file nor a directory is an error naming its path.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>

#include "common_errors.hpp"
#include "sys/sys.hpp"
#include "walk/walker.hpp"

namespace dorvane::fs_utils {

// Whether an entry of a backup directory, by its path relative to the backup directory
// and its type (links not followed), may stand where it is: a regular file; a
// directory, except where the server opens a file of that name (a relation's file or a
// database's fixed files, in "global", a database directory of "base", of a tablespace
// version directory in "pg_tblspc" or of one at the top of an incremental backup; the
// server's "pgsql_tmp" directories excepted). A directory of another name there is one
// the server never reads, copied as it stood (`is_unread_directory`). Never a link,
// not even in "pg_tblspc". The empty path is the backup directory itself, which must be
// a directory.
[[nodiscard]] bool allowed_backup_entry(const std::filesystem::path& relative, walk::FileType type);

// The refusal of an entry `allowed_backup_entry` refuses, naming what it is.
[[nodiscard]] common_errors::Error refused_backup_entry(const walk::Entry& entry);

// Lists the whole backup directory, no link followed, and fails with
// `BackupEntryRefused` naming the first entry `allowed_backup_entry` refuses (the
// backup directory itself included, when it is a link); a listing error is `WdError`.
// Reads no file.
[[nodiscard]] std::expected<void, common_errors::Error> check_backup_entries(const std::filesystem::path& backup_dir);

// Opens `path`, a regular file below `backup_dir` (the directory joined with the
// file's relative path), with `flags` (O_RDONLY or O_RDWR; never created). No link is
// followed from `backup_dir` down, `backup_dir` included, and nothing but a regular
// file is opened (a FIFO does not block the call). `BackupEntryRefused` for a link on
// the way or an entry that is not a regular file; `OpenFileError` for every other
// failure, `NotFound` as its cause when the file is missing.
[[nodiscard]] std::expected<sys::Fd, common_errors::Error> open_backup_file(const std::filesystem::path& backup_dir,
                                                                           const std::filesystem::path& path,
                                                                           int flags);

// An opened backup file and its status, read once as it was opened.
struct OpenedBackupFile {
    sys::Fd fd;
    struct ::stat status;
};

// `open_backup_file`, also giving the status it read to check the file, so that a
// caller that needs the length or the mode reads it no second time.
[[nodiscard]] std::expected<OpenedBackupFile, common_errors::Error> open_backup_file_with_status(
    const std::filesystem::path& backup_dir, const std::filesystem::path& path, int flags);

// Opens a regular file of a backup for writing in place, as `open_backup_file` does
// with `flags` (O_RDWR and the like), and refuses it with `BackupFileHardLinked` when
// it has more than one hard link: a write would reach the other names as well, which
// may lie outside the backup (copies deduplicated with hard links share their files).
// Reading through a hard link is left to `open_backup_file`.
[[nodiscard]] std::expected<sys::Fd, common_errors::Error> open_backup_file_to_write(
    const std::filesystem::path& backup_dir, const std::filesystem::path& path, int flags);

}  // namespace dorvane::fs_utils
