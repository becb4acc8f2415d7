/*
 * Builds the errors of the directory module, opens directories as `Directory` values and converts
 * those values to and from JSON. Failures from the system are wrapped twice: first as a common
 * error that names the path, then as this module's `CommonError`. Opening goes through
 * `new_internal`, which may create the directory and then checks what stands at the path. Reading
 * from JSON takes the stub constructor instead, without that check.
 */
#include "directory/directory.hpp"

#include <cerrno>
#include <system_error>

#include "fs_utils/paths.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/target_tree.hpp"
#include "sys/sys.hpp"

namespace dorvane::directory {

namespace {

namespace fs = std::filesystem;
using ::errors::Message;

// Takes no cause: the errors built with it report the result of a check, and the path is their
// whole detail.
Error keyed(ErrorKind kind, const char* key, const fs::path& path) {
    return Error(kind, Message::keyed(key, {{"path", ::errors::path_text(path)}}));
}

// A target refused for where it lies against another directory: both are named.
Error placed(ErrorKind kind, const char* key, const fs::path& target, const char* other_name,
             const fs::path& other) {
    // The target goes in as "path" and the other directory under the name the caller gives, which
    // has to be the name the message uses.
    return Error(kind, Message::keyed(key, {{"path", ::errors::path_text(target)},
                                            {other_name, ::errors::path_text(other)}}));
}

}  // namespace

Error is_not_a_directory(const fs::path& path) { return keyed(ErrorKind::IsNotADirectory, "is_not_a_directory", path); }
Error invalid_database_dir(const fs::path& path) {
    return keyed(ErrorKind::InvalidDatabaseDir, "invalid_database_dir", path);
}
Error invalid_remove_dir(const fs::path& path) { return keyed(ErrorKind::InvalidRemoveDir, "invalid_remove_dir", path); }
Error invalid_restore_dir(const fs::path& path) {
    return keyed(ErrorKind::InvalidRestoreDir, "invalid_restore_dir", path);
}
Error invalid_empty_dir(const fs::path& path) { return keyed(ErrorKind::InvalidEmptyDir, "invalid_empty_dir", path); }
Error remote_dir_not_empty(const fs::path& path) {
    return keyed(ErrorKind::RemoteDirNotEmpty, "remote_dir_not_empty", path);
}
Error target_in_use(const fs::path& path) { return keyed(ErrorKind::TargetInUse, "target_in_use", path); }
Error target_swapped(const fs::path& path) { return keyed(ErrorKind::TargetSwapped, "target_swapped", path); }
Error target_inside_backups_dir(const fs::path& target, const fs::path& catalog_dir) {
    return placed(ErrorKind::TargetInsideBackupsDir, "target_inside_backups_dir", target, "catalog_dir", catalog_dir);
}
// The target stays the first argument although it is the outer directory here. The arguments match
// those of `target_inside_backups_dir`, so only the kind and the key say which directory contains
// the other.
Error backups_dir_inside_target(const fs::path& target, const fs::path& catalog_dir) {
    return placed(ErrorKind::BackupsDirInsideTarget, "backups_dir_inside_target", target, "catalog_dir", catalog_dir);
}
Error target_inside_wal_archive(const fs::path& target, const fs::path& wal_directory) {
    return placed(ErrorKind::TargetInsideWalArchive, "target_inside_wal_archive", target, "wal_directory",
                  wal_directory);
}
// As with the catalog pair, the target comes first even though it is the one that contains the
// archive.
Error wal_archive_inside_target(const fs::path& target, const fs::path& wal_directory) {
    return placed(ErrorKind::WalArchiveInsideTarget, "wal_archive_inside_target", target, "wal_directory",
                  wal_directory);
}
// The text is just the variant name; path and reason are in the wrapped error, so whoever prints
// this has to follow the cause.
Error common_error(common_errors::Error source) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), ::errors::share(std::move(source)));
}
Error remote_error(::errors::CausePtr source) {
    return Error(ErrorKind::RemoteError, Message::text("RemoteError"), std::move(source));
}

// Depends on the kind alone, so neither path nor cause appears in the result.
std::string description(const Error& error) {
    // Without a `default` label, a compiler that checks switches over enums can point out a new
    // kind that has no case. The return after the switch serves values that match no case.
    switch (error.kind()) {
        case ErrorKind::IsNotADirectory: return "Error :: IsNotADirectory";
        case ErrorKind::InvalidDatabaseDir: return "Error :: InvalidDatabaseDir";
        case ErrorKind::InvalidRemoveDir: return "Error :: InvalidRemoveDir";
        case ErrorKind::InvalidRestoreDir: return "Error :: InvalidRestoreDir";
        case ErrorKind::InvalidEmptyDir: return "Error :: InvalidEmptyDir";
        case ErrorKind::CommonError: return "Error :: CommonError";
        case ErrorKind::RemoteDirNotEmpty: return "Error :: RemoteDirNotEmpty";
        case ErrorKind::RemoteError: return "Error :: RemoteError";
        case ErrorKind::PartialCopyLeft: return "Error :: PartialCopyLeft";
        case ErrorKind::TargetInUse: return "Error :: TargetInUse";
        case ErrorKind::TargetSwapped: return "Error :: TargetSwapped";
        case ErrorKind::TargetInsideBackupsDir: return "Error :: TargetInsideBackupsDir";
        case ErrorKind::BackupsDirInsideTarget: return "Error :: BackupsDirInsideTarget";
        case ErrorKind::TargetInsideWalArchive: return "Error :: TargetInsideWalArchive";
        case ErrorKind::WalArchiveInsideTarget: return "Error :: WalArchiveInsideTarget";
    }
    return "Error";
}

bool path_is_tablespaces_dir(const fs::path& path, const fs::path& root) {
    // No value means that no path relative to `root` could be formed, and the answer is then
    // false. For the root "/data", the path "/data/pg_tblspc" is tested as "pg_tblspc".
    const auto relative = fs_utils::strip_root(path, root);
    return relative && fs_utils::is_tablespaces_dir(*relative);
}

std::expected<struct ::stat, Error> metadata_of(const fs::path& path) {
    auto status = sys::stat(path);
    if (!status) {
        return std::unexpected(common_error(common_errors::metadata_error(path, std::move(status).error())));
    }
    return *status;
}

// Mode 0750 gives the owner full access, lets the group list and enter, and shuts out others.
std::expected<Directory, Error> Directory::new_(fs::path path) { return new_internal(std::move(path), true, 0750); }

std::expected<Directory, Error> Directory::new_internal(fs::path path, bool create, mode_t mode) {
    // Creation is tried only when the path cannot be examined, so `mode` is not applied to a
    // directory that already exists. A failure other than a missing path gets here as well, and
    // the attempt to create then decides the outcome.
    if (create && !sys::stat(path)) {
        if (auto made = fs_utils::TargetTree::open_made(path, mode); !made) {
            return std::unexpected(common_error(common_errors::make_dir_error(path, std::move(made).error())));
        }
    }
    // Runs whether or not something was created. A regular file at the path passes the step above
    // untouched and is refused here. The overload with an error code does not throw and yields
    // false on failure, so with `create` false a missing path is also `IsNotADirectory`. A link to
    // a directory is accepted.
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        return std::unexpected(is_not_a_directory(path));
    }
    // The path is moved only now because the error returns above still need it.
    return Directory(std::move(path));
}

catalog::json_support::Json to_json(const Directory& dir) {
    catalog::json_support::Json json = catalog::json_support::Json::object();
    // The field name has to stay the same as the one in `read_directory`, or values already
    // written can no longer be read.
    json["inner"] = catalog::json_support::path_to_json(dir.as_path());
    return json;
}

Directory read_directory(const catalog::json_support::Json& json) {
    // The list declares the fields by position, so `require(0)` below means "inner"; a field added
    // in front of it would shift that index.
    const catalog::json_support::StructReader reader(json, "Directory", {"inner"});
    // Uses the stub so that a recorded directory can be read back even if it no longer exists;
    // code that needs it on disk has to check for itself.
    return Directory::new_stub(catalog::json_support::read_path(reader.require(0)));
}

}  // namespace dorvane::directory
