// The catalog of one backups directory, kept in "catalog.json" inside it.
//
// Every command that works on a backups directory gets one `Catalog`, loaded once at
// start-up; the commands that need none get an empty stub. A command changes the
// catalog in memory and saves it whole after each change. A save replaces the file
// atomically (temporary file, fsync, rename, fsync of the directory), so a crash or a
// full disk leaves the previous catalog, never an empty or half-written one.
//
// Every identifier a loaded catalog holds is a base-36 name (`Identifier::is_valid`),
// so `backup_path` always stays inside the backups directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "catalog/backup.hpp"
#include "common_errors.hpp"
#include "directory/directory.hpp"
#include "errors/error.hpp"
#include "fs_utils/target_tree.hpp"

namespace dorvane::catalog {

using backup::Backup;
using backup::DateTime;
using backup::Identifier;
using backward_compatibility::versions::DorvaneVersion;

enum class ErrorKind {
    WrongDirectory,
    BackupIdentifierExists,
    CatalogLoadError,
    CatalogFlushError,
    CatalogSaveError,
    CatalogSerializationError,
    CatalogUpdateError,
    CommonError,
    RefuseToCreateCatalog,
    InvalidBackupIdentifier,
    IncompleteBackupChain,
};
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error wrong_directory(directory::Error source);
[[nodiscard]] Error backup_identifier_exists(const Identifier& identifier);
[[nodiscard]] Error catalog_load_error(const std::filesystem::path& path, ::errors::IoError source);
[[nodiscard]] Error catalog_flush_error(const std::filesystem::path& path, ::errors::IoError source);
[[nodiscard]] Error catalog_save_error(const std::filesystem::path& path, ::errors::IoError source);
[[nodiscard]] Error catalog_serialization_error(::errors::CausePtr source);
[[nodiscard]] Error catalog_update_error(::errors::CausePtr source);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error refuse_to_create_catalog();
// A catalog file naming a backup by something other than a base-36 identifier.
[[nodiscard]] Error invalid_backup_identifier(const std::filesystem::path& path, const std::string& identifier);
// The chain of `identifier` does not go back to a finished full backup.
[[nodiscard]] Error incomplete_backup_chain(const Identifier& identifier);

// Where one backup of a chain keeps one data-directory file.
struct FileChain {
    // A whole copy: the backup directory joined with the relative path.
    struct Plain {
        std::filesystem::path path;
        friend bool operator==(const Plain&, const Plain&) = default;
    };
    // An increment file: that path followed by "_incremental".
    struct Incremental {
        std::filesystem::path path;
        friend bool operator==(const Incremental&, const Incremental&) = default;
    };
    // An entry of the compressed backup's main archive.
    struct Archived {
        std::filesystem::path archive;
        std::filesystem::path inner;
        friend bool operator==(const Archived&, const Archived&) = default;
    };

    std::variant<Plain, Incremental, Archived> place;

    // The path; for an archive entry the archive's path, ":" and the path inside it.
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const FileChain&, const FileChain&) = default;
};

// The catalog's file in a backups directory.
inline constexpr const char* k_catalog_file = "catalog.json";

class Catalog {
public:
    // Checks the backups directory with `Directory::new_internal` (created with mode
    // 0750 when missing); an empty catalog of the running program's version.
    [[nodiscard]] static std::expected<Catalog, Error> with_directory(const std::filesystem::path& dir);
    // An empty catalog that touches nothing on disk and is never loaded or saved.
    [[nodiscard]] static Catalog new_stub(std::filesystem::path path);
    // Loads "catalog.json" of `dir`, converting an older format; makes an empty one when
    // the file is missing, unless `no_create` (which creates nothing, not even a missing
    // backups directory). Anything but a regular file, and nesting deeper than 64
    // levels, is refused unread. With `cancel_in_progress` (the process
    // holds the catalog lock) every `InProgress` backup becomes `Cancelled`, and every
    // directory that `remove` marked and could not finish is deleted and its record
    // dropped; the file is rewritten only when that changed something, so a load that
    // changes nothing works on a full disk. A damaged file is reported and left as it was.
    [[nodiscard]] static std::expected<Catalog, Error> load_or_create(const std::filesystem::path& dir,
                                                                      bool cancel_in_progress, bool no_create);

    // Replaces "catalog.json" with the whole catalog.
    [[nodiscard]] std::expected<void, Error> save() const;
    // The catalog's text in the current format: pretty-printed, no final line break.
    [[nodiscard]] std::expected<std::string, Error> to_text() const;

    [[nodiscard]] std::filesystem::path catalog_file_path() const;
    // The backups directory joined with the identifier; nothing is examined.
    [[nodiscard]] std::filesystem::path backup_path(const Identifier& identifier) const;

    [[nodiscard]] const Backup* backup(const Identifier& identifier) const;
    [[nodiscard]] Backup* backup_mut(const Identifier& identifier);
    // The base-36 name of `start_time`, moved on by whole seconds while it is taken.
    [[nodiscard]] Identifier free_identifier(DateTime start_time) const;

    // Inserts the record; an identifier already there gives `BackupIdentifierExists`
    // and changes nothing. Does not save.
    [[nodiscard]] std::expected<void, Error> add_backup(Backup backup);
    // `add_backup` of a copy, then `save`.
    [[nodiscard]] std::expected<void, Error> add_and_save_backup(const Backup& backup);
    // Stores a copy, replacing or inserting, then `save`.
    [[nodiscard]] std::expected<void, Error> update_and_save_backup(const Backup& backup);

    // The record named by `backup`'s parent; none without parent or when it is unknown.
    [[nodiscard]] const Backup* backup_parent(const Backup& backup) const;
    // The first record, in identifier order, whose parent is `backup`.
    [[nodiscard]] const Backup* backup_child(const Backup& backup) const;
    // The chain a restore replays, oldest first: the backup itself and its `Done`
    // ancestors back to the first full one. None for an unknown identifier.
    [[nodiscard]] std::optional<std::vector<const Backup*>> backups_chain(const Identifier& identifier) const;
    // `backups_chain` for a restore or a validation, which need every link: fails with
    // `IncompleteBackupChain` unless the chain begins with a `Done` full backup (an
    // ancestor missing from the catalog, unfinished or in a loop breaks it).
    // Precondition: the identifier is in the catalog.
    [[nodiscard]] std::expected<std::vector<const Backup*>, Error> complete_backups_chain(
        const Identifier& identifier) const;
    [[nodiscard]] const Backup* backup_progenitor(const Identifier& identifier) const;
    [[nodiscard]] const Backup* progenitor_backup(const Identifier& identifier) const;
    // The backup and its descendants along first children, deepest first. None for an
    // unknown identifier.
    [[nodiscard]] std::optional<std::vector<const Backup*>> older_backups_chain(const Identifier& identifier) const;
    // The record with the latest start time (only `Done` ones with `only_done`); among
    // equal start times the last in identifier order.
    [[nodiscard]] const Backup* last_backup(bool only_done) const;
    // Where each backup of `chain` keeps `relative_path`, in the chain's order.
    [[nodiscard]] std::vector<FileChain> get_backup_file_chain(std::span<const Backup* const> chain,
                                                               const std::filesystem::path& relative_path) const;
    // Writes `bytes` into the file `name` of the backup's directory, open as `dir`,
    // made new beneath it (a regular file with one name already there, the backup's
    // copy of the data directory's file, is replaced; anything else there is refused
    // with EEXIST) and adds their count to the record's size. Nothing is synced and the
    // catalog is not saved.
    [[nodiscard]] std::expected<void, Error> write_to_backup(Backup& backup, fs_utils::TargetTree& dir,
                                                             const std::string& name,
                                                             std::span<const std::byte> bytes) const;

    // Builds a catalog from its parts, as the format readers do.
    [[nodiscard]] static Catalog from_parts(directory::Directory catalog_dir, std::map<Identifier, Backup> backups,
                                            DorvaneVersion version);

    // Fields in the file's order. The map is ordered by identifier, so every listing
    // and every saved file is deterministic.
    directory::Directory catalog_dir;
    std::map<Identifier, Backup> backups;
    DorvaneVersion dorvane_version;

private:
    Catalog(directory::Directory dir, DorvaneVersion version)
        : catalog_dir(std::move(dir)), dorvane_version(std::move(version)) {}
};

// Writes `text` as the catalog file `path` durably: a temporary file beside it, written,
// fsynced and renamed over the old file, then the directory fsynced. The old file stays
// whole until the rename. The file keeps the mode of the one it replaces, at most 0640
// (0640 less the umask for a new one), and its owner; root hands it to the owner of
// the backups directory.
[[nodiscard]] std::expected<void, Error> write_catalog_file(const std::filesystem::path& path, std::string_view text);

// Reads the current format: {"catalog_dir": {"inner": path}, "backups": {...},
// "dorvane_version": "x.y.z"}. The error text says why the text is not a current catalog.
[[nodiscard]] std::expected<Catalog, std::string> read_current_catalog(std::string_view text);

}  // namespace dorvane::catalog
