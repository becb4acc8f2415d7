// The backup checksum check of `validate` ("checksum"): the checksum of the backup
// directory compared with the catalog's, or stored there for the first time.
#include <optional>

#include "directory/restore_directory.hpp"
#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "subcommands/validate/checksum_utils.hpp"
#include "subcommands/validate/validate.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::validate {

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::validate";

}  // namespace

// Verify mode reads the backup and writes nothing, the catalog file included; store
// mode saves the catalog with the new checksum.
std::expected<void, Error> ValidateOpt::check_backup_checksums(app::CommonOptions& common) const {
    catalog::Catalog& catalog = common.catalog;
    const catalog::Identifier id(identifier);
    const std::filesystem::path backup_path = catalog.backup_path(id);

    const catalog::Backup* backup = TRY(done_backup(catalog, identifier));
    const std::optional<catalog::backup::Checksum> stored = backup->checksum();
    if (enable_checksum && stored) {
        return std::unexpected(backup_checksums_enabled());
    }
    if (!enable_checksum && !stored) {
        return std::unexpected(backup_checksums_disabled());
    }

    // The checksum's walk refuses every entry that is not a regular file or a directory
    // before it reads it.
    const auto dir = TRY(open_backup_dir(backup_path, Entries::CheckedByTheWalk));
    const std::optional<std::uint64_t> length =
        param.progress ? std::optional<std::uint64_t>(dir.size()) : std::nullopt;
    const std::uint64_t computed = TRY_MAP(checksum_utils::backup_checksum(backup_path, common.progress_bar, length, identifier), common_error);

    if (stored) {
        if (stored->value != computed) {
            return std::unexpected(common_error(
                common_errors::backup_checksum_mismatch(identifier, stored->to_string(), std::to_string(computed))));
        }
        logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("backup_checksums_ok"));
        return {};
    }
    catalog.backup_mut(id)->set_checksum(catalog::backup::Checksum{computed});
    logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("backup_checksums_ok"));
    TRY_MAP(catalog.save(), catalog_error);
    return {};
}

}  // namespace dorvane::subcommands::validate
