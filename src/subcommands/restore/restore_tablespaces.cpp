/*
 * Folds the chain's tablespace lists into one in the order given, and turns such a list into the
 * link paths that an extraction may write through; the first result has the type the second takes.
 */
#include "subcommands/restore/restore_tablespaces.hpp"

#include <string>

namespace dorvane::subcommands::restore::restore_tablespaces {

namespace fs = std::filesystem;
using tablespaces::TablespaceInfo;
using tablespaces::TablespacesInfo;

std::optional<TablespacesInfo> merged_tablespaces(std::span<const catalog::backup::Backup* const> chain) {
    std::optional<TablespacesInfo> merged;
    for (const catalog::backup::Backup* backup : chain) {
        const auto& info = backup->tablespaces_info();
        if (!info) {
            continue;
        }
        if (!merged) {
            // Copies the list, so later additions change the merge and leave the backup's own
            // record as it was.
            merged = *info;
        } else {
            merged->add_from(*info);
        }
    }
    return merged;
}

files::archive_file::extract::AllowedLinks tablespace_links(const std::optional<TablespacesInfo>& tablespaces) {
    files::archive_file::extract::AllowedLinks links;
    if (!tablespaces) {
        return links;
    }
    for (const TablespaceInfo& row : tablespaces->tablespaces_info()) {
        // A row without an object id adds no link.
        if (const auto oid = row.tablespace_info().tablespace_location_id) {
            links.insert(fs::path("pg_tblspc") / std::to_string(*oid));
        }
    }
    return links;
}

}  // namespace dorvane::subcommands::restore::restore_tablespaces
