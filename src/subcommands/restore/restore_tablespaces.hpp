// The tablespaces of a restore: the chain's tablespace lists merged into one (the
// relocations and the links are the tablespaces module's), and the links below the
// target that unpacking may write through.
#pragma once

#include <optional>
#include <span>

#include "catalog/backup.hpp"
#include "files/archive_file/extract.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::subcommands::restore::restore_tablespaces {

// The tablespaces of every backup of the chain (oldest first), merged by object id;
// none when no backup has a tablespace list.
[[nodiscard]] std::optional<tablespaces::TablespacesInfo> merged_tablespaces(
    std::span<const catalog::backup::Backup* const> chain);

// pg_tblspc/<oid> of every tablespace of the list, relative to the target.
[[nodiscard]] files::archive_file::extract::AllowedLinks tablespace_links(
    const std::optional<tablespaces::TablespacesInfo>& tablespaces);

}  // namespace dorvane::subcommands::restore::restore_tablespaces
