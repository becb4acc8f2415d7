// The parent of an incremental backup.
#include "subcommands/backup/backup.hpp"

#include <span>

namespace dorvane::subcommands::backup {

// A full backup returns `nullopt` at once and leaves `record` untouched. Otherwise the parent is
// looked up, refused unless its status is `Done`, and written into `record` before its chain is
// resolved, so a failure in the chain returns with `record.parent` already set.
std::expected<std::optional<ParentInfo>, Error> BackupOpt::incremental_info(const catalog::Catalog& catalog,
                                                                            catalog::Backup& record) const {
    if (!incremental) {
        return std::nullopt;
    }
    // `skip_broken` only affects the search for the newest backup. A parent named by `from` is
    // taken whatever its status, so a failed one gets past this lookup and is refused by the
    // switch below.
    const catalog::Backup* parent =
        from ? catalog.backup(catalog::Identifier(*from)) : catalog.last_backup(skip_broken);
    if (parent == nullptr) {
        return std::unexpected(from ? backup_not_found(catalog::Identifier(*from)) : no_previous_backup());
    }
    const std::filesystem::path& catalog_dir = catalog.catalog_dir.as_path();
    switch (parent->status().type()) {
        case catalog::backup::Status::Type::InProgress:
            return std::unexpected(previous_backup_is_in_progress(parent->identifier(), catalog_dir));
        case catalog::backup::Status::Type::Changing:
            return std::unexpected(previous_backup_is_changing(parent->identifier(), catalog_dir));
        case catalog::backup::Status::Type::Cancelled:
            return std::unexpected(previous_backup_cancelled(parent->identifier(), catalog_dir));
        case catalog::backup::Status::Type::Error:
            return std::unexpected(previous_backup_is_err(parent->identifier(), catalog_dir));
        case catalog::backup::Status::Type::Done:
            break;
    }
    record.parent = parent->identifier();
    auto chain = incremental::IncrementalBackupsInfo::new_(catalog, parent->identifier());
    if (!chain) {
        return std::unexpected(incremental_error(std::move(chain).error()));
    }
    // When the catalog gives no chain here, an empty span is passed on instead of failing. The
    // span only borrows from `records`, which therefore has to stay alive across the call.
    const auto records = catalog.backups_chain(parent->identifier());
    return ParentInfo{std::move(*chain), parent->cluster_version(), parent->identifier(),
                      incremental::cluster_of_backup::chain_backups(
                          catalog, records ? std::span<const catalog::Backup* const>(*records)
                                           : std::span<const catalog::Backup* const>())};
}

}  // namespace dorvane::subcommands::backup
