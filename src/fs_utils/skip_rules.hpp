// What no copy, archive or size total of a data directory includes, and the name tests
// the copy code asks of paths.
//
// Every test here looks at names only, never at the file system. The tests on
// directories look at the path below the walked root and nothing above it: a data
// directory that itself lies below a directory named "pg_serial", "base" or
// "pg_tblspc" is treated like any other.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::fs_utils {

// True when the file's final name is one of the files never copied.
[[nodiscard]] bool should_skip_file(const std::filesystem::path& file);

// True when a component of `relative` (a path below the walked root, its final name
// included) is a directory whose files are never copied; "pg_wal" only without
// `include_wal`. Temporary entries (`is_temporary`) count as such a directory.
[[nodiscard]] bool should_skip_directory(const std::filesystem::path& relative, bool include_wal);

// True when the directory `relative` lies below a directory whose files are never
// copied (`should_skip_directory` of its parent): it is left out, and so is everything
// in it, while the skipped directory itself is kept, empty. A copy that held
// "pg_replslot/<slot>" without its state file would not start. "pg_wal/archive_status"
// is kept, as the server's own base backups keep it.
[[nodiscard]] bool should_skip_subdirectory(const std::filesystem::path& relative, bool include_wal);

// True when `relative` names an entry of "pg_tblspc" (or one below it) other than the
// tablespaces in `listed`, the names of the links a backup found there when it started.
[[nodiscard]] bool is_unlisted_tablespace(const std::filesystem::path& relative,
                                          const std::vector<std::string>& listed);

// True when the file's final name is that of a server's process-id file
// ("postmaster.pid", "nxdmaster.pid"): never copied, and never restored from a backup
// that holds one.
[[nodiscard]] bool is_pid_file(const std::filesystem::path& file);

// True when a component of `relative` names a temporary file or directory of the
// server ("pgsql_tmp" and anything longer): neither it nor anything below is copied.
[[nodiscard]] bool is_temporary(const std::filesystem::path& relative);

// True when `relative` (below a data directory or a plain backup) is where the server
// keeps relation files: "global/<file>", "base/<database>/<file>",
// "pg_tblspc/<oid>/<version>/<database>/<file>", or "<version>/<database>/<file>" at the
// top of an incremental backup, <database> being a number.
[[nodiscard]] bool is_relation_file_place(const std::filesystem::path& relative);

// True when the directory `relative` is the top of a part of "base", "global" or a
// tablespace's version directory that the server never reads: a directory inside a
// database directory or "global", or one in "base" or a version directory not named by
// a database's number. Its own temporary directories ("pgsql_tmp") are not such.
// Copies take it as it is; only what lies where the server reads is checked.
[[nodiscard]] bool is_unread_directory(const std::filesystem::path& relative);

// True when `text` occurs inside some component of `relative`.
[[nodiscard]] bool is_in_subdir_of(const std::filesystem::path& relative, std::string_view text);

// True for a path below "pg_tblspc" (a component beginning with "pg_tblspc" that is not
// the final one); false for "pg_tblspc" itself.
[[nodiscard]] bool is_tablespaces_dir(const std::filesystem::path& relative);

// True when a component of `relative` begins with the tablespace version prefix "PG_14_".
[[nodiscard]] bool belongs_to_tablespace(const std::filesystem::path& relative);
// The same test of `path` taken below `root` (the data or backup directory it lies in):
// the names of `root` and above never count, and a path outside `root` is false.
[[nodiscard]] bool belongs_to_tablespace_below(const std::filesystem::path& path, const std::filesystem::path& root);

// True when `name` is a tablespace version directory of the cluster whose
// "PG_VERSION" reads `major_version`: it begins with "PG_14_", or with "PG_",
// `major_version` and "_" ("PG_15_202209061" with "15"). An empty `major_version`
// leaves only the first form.
[[nodiscard]] bool is_tablespace_version_name(std::string_view name, std::string_view major_version);

// True when some name is at least 7 bytes long and ends with "tar.lz4".
[[nodiscard]] bool is_archived_backup(const std::vector<std::string>& names);

struct PathContains {
    // True when the path's extension reads as an unsigned 64-bit decimal number, as
    // the numbered segments of a relation do ("16384.1").
    [[nodiscard]] static bool is_segment(const std::filesystem::path& path);
};

}  // namespace dorvane::fs_utils
