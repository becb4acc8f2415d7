/*
 * Builds the application's errors, so that the kind, message key and arguments of each failure are
 * chosen in one place. Most functions go through keyed; two use plain text instead. Failures of a
 * handler or of the catalog load arrive as a cause that is already shared, while a lower IoError
 * arrives by value and is shared here. Plain refusals carry a null cause.
 */
#include "app/error.hpp"

#include <unistd.h>

#include "fs_utils/entry_owner.hpp"

namespace dorvane::app {

namespace {

using ::errors::Message;
using ::errors::path_text;
using ::errors::share;

Error keyed(ErrorKind kind, const char* key, tolmen::Args args, CausePtr cause) {
    return Error(kind, Message::keyed(key, std::move(args)), std::move(cause));
}

}  // namespace

// Uses plain text because the failure reported is that of tolmen itself, whose arguments the keyed
// messages take.
Error tolmen_error(tolmen::TOLMENError cause) {
    return Error(ErrorKind::TolmenError, Message::text("Unable to initialize tolmen"), share(std::move(cause)));
}
// Used for both `backup` and the WAL backup command, and for a refused place, so only the cause
// tells these apart.
Error backup_error(CausePtr cause) { return keyed(ErrorKind::BackupError, "backup_error", {}, std::move(cause)); }
Error replica_error(CausePtr cause) { return keyed(ErrorKind::ReplicaError, "replica_error", {}, std::move(cause)); }
Error validate_error(CausePtr cause) {
    return keyed(ErrorKind::ValidateError, "validate_error", {}, std::move(cause));
}
Error restore_error(const std::string& identifier, CausePtr cause) {
    return keyed(ErrorKind::RestoreError, "restore_error", {{"identifier", identifier}}, std::move(cause));
}
Error restore_wal_error(const Path& file_path, CausePtr cause) {
    return keyed(ErrorKind::RestoreWalError, "restore_wal_error", {{"file_path", path_text(file_path)}},
                 std::move(cause));
}
Error increment_apply_error(const Path& file_path, CausePtr cause) {
    return keyed(ErrorKind::IncrementApplyError, "increment_apply_error", {{"file_path", path_text(file_path)}},
                 std::move(cause));
}
Error backup_list_error(CausePtr cause) {
    std::string text = "BackupListError: ";
    // The text has to be read before the return moves the cause away. A cause reading "no access"
    // gives "BackupListError: no access"; a null one leaves the bare prefix.
    if (cause) {
        text += cause->text();
    }
    return Error(ErrorKind::BackupListError, Message::text(std::move(text)), std::move(cause));
}
Error remove_error(CausePtr cause) { return keyed(ErrorKind::RemoveError, "remove_error", {}, std::move(cause)); }
Error load_catalog_error(const Path& canonical_path, CausePtr cause) {
    return keyed(ErrorKind::LoadCatalogError, "load_catalog", {{"path", path_text(canonical_path)}},
                 std::move(cause));
}
Error canonicalize_path_error(const Path& path, IoError cause) {
    // Built in its own statement because it reads cause.text() and the same cause is moved into
    // share below. Inside one call the order of the arguments is unspecified, so the move could
    // happen first.
    tolmen::Args args{{"error", cause.text()}, {"path", path_text(path)}};
    return keyed(ErrorKind::CanonicalizePathError, "canonicalize_path_error", std::move(args),
                 share(std::move(cause)));
}
Error create_catalog_path_error(const Path& path, IoError cause) {
    return keyed(ErrorKind::CreateCatalogPathError, "create_catalog_path", {{"path", path_text(path)}},
                 share(std::move(cause)));
}
Error lock_catalog_error(const Path& path, IoError cause) {
    return keyed(ErrorKind::LockCatalogError, "lock_catalog", {{"path", path_text(path)}}, share(std::move(cause)));
}
// Shares its kind with lock_catalog_error; code that must tell a busy directory from a failed lock
// attempt cannot go by the kind alone.
Error catalog_locked(const Path& path) {
    return keyed(ErrorKind::LockCatalogError, "catalog_locked", {{"path", path_text(path)}}, nullptr);
}
Error backups_dir_not_found(const Path& path) {
    return keyed(ErrorKind::BackupsDirNotFound, "backups_dir_not_found", {{"path", path_text(path)}}, nullptr);
}
// Raised for a directory that exists but has no catalog file, whereas backups_dir_not_found means
// that the directory itself is missing.
Error no_catalog(const Path& path) {
    return keyed(ErrorKind::NoCatalog, "no_catalog_in_backups_dir", {{"path", path_text(path)}}, nullptr);
}
// Names the effective user, since that id, not the real one, decides who owns the files this
// process creates.
Error backups_dir_of_other_user(const Path& path, const std::string& owner, std::string_view command) {
    return keyed(ErrorKind::BackupsDirOfOtherUser, "backups_dir_of_other_user",
                 {{"path", path_text(path)},
                  {"owner", owner},
                  {"command", std::string(command)},
                  {"user", fs_utils::user_name(::geteuid())}},
                 nullptr);
}
// execute returns this directly, without going through restore_wal_error, so the miss is not
// nested under a failure message.
Error wal_not_in_archive(const Path& file_path) {
    return keyed(ErrorKind::WalNotInArchive, "wal_not_in_archive", {{"file_path", path_text(file_path)}}, nullptr);
}

}  // namespace dorvane::app
