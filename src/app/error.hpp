// The application error: every failure that ends the program.
//
// The text of each variant is only its own message; the failed command's error, or
// the lower error, follows as its cause in the error chain that the frame logs.
#pragma once

#include <filesystem>
#include <string>

#include "errors/error.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::app {

enum class ErrorKind {
    TolmenError,
    BackupError,
    ReplicaError,
    ValidateError,
    RestoreError,
    RestoreWalError,
    IncrementApplyError,
    BackupListError,
    RemoveError,
    LoadCatalogError,
    CanonicalizePathError,
    CreateCatalogPathError,
    LockCatalogError,
    // A reading command given a backups directory that is missing or holds no catalog.
    BackupsDirNotFound,
    NoCatalog,
    // A command that writes into a backups directory run by a user who neither owns it
    // nor can hand what it writes to its owner.
    BackupsDirOfOtherUser,
    // `restore-wal` asked for a file the archive does not hold: an ordinary answer to
    // the server's lookups during recovery, reported at info level.
    WalNotInArchive,
};
using Error = ::errors::Error<ErrorKind>;

using Path = std::filesystem::path;
using ::errors::CausePtr;
using ::errors::IoError;

[[nodiscard]] Error tolmen_error(tolmen::TOLMENError cause);
[[nodiscard]] Error backup_error(CausePtr cause);
[[nodiscard]] Error replica_error(CausePtr cause);
[[nodiscard]] Error validate_error(CausePtr cause);
[[nodiscard]] Error restore_error(const std::string& identifier, CausePtr cause);
[[nodiscard]] Error restore_wal_error(const Path& file_path, CausePtr cause);
[[nodiscard]] Error increment_apply_error(const Path& file_path, CausePtr cause);
// Its text repeats the cause's text after "BackupListError: ".
[[nodiscard]] Error backup_list_error(CausePtr cause);
[[nodiscard]] Error remove_error(CausePtr cause);
[[nodiscard]] Error load_catalog_error(const Path& canonical_path, CausePtr cause);
[[nodiscard]] Error canonicalize_path_error(const Path& path, IoError cause);
[[nodiscard]] Error create_catalog_path_error(const Path& path, IoError cause);
// The lock could not be taken for another reason than another holder.
[[nodiscard]] Error lock_catalog_error(const Path& path, IoError cause);
// Another process holds the lock: another dorvane command works on the directory.
[[nodiscard]] Error catalog_locked(const Path& path);
[[nodiscard]] Error backups_dir_not_found(const Path& path);
[[nodiscard]] Error no_catalog(const Path& path);
// The backups directory is `owner`'s, and this process may not write there for them.
[[nodiscard]] Error backups_dir_of_other_user(const Path& path, const std::string& owner, std::string_view command);
// `restore-wal` asked for a file the archive does not hold: the server's ordinary
// lookup, reported as one line without a cause.
[[nodiscard]] Error wal_not_in_archive(const Path& file_path);

}  // namespace dorvane::app
