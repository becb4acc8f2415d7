// The `remove` subcommand: deletes backups, their records from "catalog.json" and
// their directories under the backups directory.
//
// A backup goes together with every incremental backup made on top of it, on every
// branch (the default); `--single` takes exactly the backups named; `--prune` takes
// the whole catalog. The selection is listed and confirmed first unless `--yes`; a run
// that cannot ask (no terminal on standard input, as under a scheduler) and has no
// `--yes` fails and removes nothing, so that a cleanup job never reports success for
// work it did not do. The archived WAL files in "wal" are never touched.
//
// Each backup's directory is renamed to a marked name and deleted, then its record is
// removed and the catalog saved, also when the deletion failed; descendants go before
// the backups they rest on. The deletion frees the room the save needs on a full disk.
// No step leaves a record of a half-deleted directory for long: a crash between the
// rename and the save leaves the marked directory, and the next catalog load of a lock
// holder drops its record and finishes the deletion.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "catalog/catalog.hpp"
#include "directory/directory.hpp"
#include "errors/error.hpp"
#include "fs_utils/error.hpp"
#include "progressbar.hpp"

namespace dorvane::subcommands::remove {

enum class ErrorKind {
    RemoveDirError,
    DirTypeError,
    InvalidDirError,
    NoBackupFoundToRemove,
    CommonError,
    WdError,
    CatalogError,
    CannotAsk,
};
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error dir_type_error(directory::Error source);
[[nodiscard]] Error no_backup_found_to_remove(const std::string& identifier, const std::filesystem::path& catalog_path);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error catalog_error(catalog::Error source);
// No --yes and no terminal to ask on: "remove_needs_yes".
[[nodiscard]] Error cannot_ask();
// The deleting walk's error as the variant of the same name ("remove_dir" with the
// path, "CommonError", "WdError"), its cause kept.
[[nodiscard]] Error from_remove_tree_error(fs_utils::RemoveTreeError source);

struct RemoveOpt {
    std::filesystem::path catalog_dir;    // -B (BACKUPS_DIR)
    std::vector<std::string> identifier;  // -i, repeatable, in the order given
    bool single = false;                  // -s
    bool yes = false;                     // -y
    bool prune = false;                   // --prune
    app::opt::Param param;

    [[nodiscard]] std::expected<void, Error> remove_backup(app::CommonOptions common);
};

// The records `opt` selects, in the order they are listed and deleted: with `prune`
// every record; with `single` the named ones, repetitions kept; otherwise, for each
// identifier, the named backup after all its descendants on every branch (each
// descendant before its parent, children in identifier order), a record met again
// dropped. The first identifier the catalog does not hold (compared exactly) is
// `NoBackupFoundToRemove`.
[[nodiscard]] std::expected<std::vector<catalog::Backup>, Error> select_backups(const RemoveOpt& opt,
                                                                               const catalog::Catalog& catalog);

// Deletes one backup directory in the calling thread (`RemoveDir::remove_marked`) and
// logs "backup_deleted_msg".
// The bar advances by the length of every removed file.
[[nodiscard]] std::expected<void, Error> remove_single_backup_dir(const progressbar::MaybeProgressBar& progress,
                                                                  const std::string& identifier,
                                                                  std::filesystem::path path);

}  // namespace dorvane::subcommands::remove
