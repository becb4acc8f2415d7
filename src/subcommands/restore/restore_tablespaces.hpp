// The tablespaces of a restore: the chain's tablespace lists merged into one, the
// `-T` relocations attached to it, and the tablespace directories and their
// "pg_tblspc" links made in the target before any backup is restored into it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "catalog/backup.hpp"
#include "errors/error.hpp"
#include "files/archive_file/extract.hpp"
#include "subcommands/tablespace_mapping.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::subcommands::restore::restore_tablespaces {

enum class ErrorKind {
    // "no_tablespace_to_map"
    NoTablespaceToMap,
    // "no_from_path_to_map" {path}
    NoFromPathToMap,
    // A tablespace location that already holds something; shown as its directory error.
    LocationNotEmpty,
    // A directory or link that could not be made; shown as "CommonError".
    CommonError,
};
using Error = ::errors::Error<ErrorKind>;

// Merges `other` into `into` by tablespace object id: a row already present takes the
// other's fields and gains the database ids it lacks; any other row is appended.
void add_from(tablespaces::TablespacesInfo& into, const tablespaces::TablespacesInfo& other);

// The tablespaces of every backup of the chain (oldest first), merged; none when no
// backup has a tablespace list.
[[nodiscard]] std::optional<tablespaces::TablespacesInfo> merged_tablespaces(
    std::span<const catalog::backup::Backup* const> chain);

// Attaches the relocations to the list: each `from` must equal, as a path, the
// location of a tablespace, which is then placed at `to`.
[[nodiscard]] std::expected<void, Error> add_tablespaces_maps_internal(
    std::optional<tablespaces::TablespacesInfo>& tablespaces, const std::vector<TablespaceMapping>& mappings);

// Where a tablespace is restored to: its relocation, else its recorded location.
[[nodiscard]] std::optional<std::filesystem::path> restored_location(const tablespaces::TablespaceInfo& info);

// Makes "pg_tblspc" in the target and, for each tablespace with an object id, its
// location (created with mode 0750 when missing, and required to be empty, so a
// restore never writes into a tablespace some server still uses) and the link
// pg_tblspc/<oid> to it, replacing a link already there.
[[nodiscard]] std::expected<void, Error> prepare_tablespaces(const tablespaces::TablespacesInfo& tablespaces,
                                                             const std::filesystem::path& target);

// The links below the target that unpacking may write through: pg_tblspc/<oid> of
// every tablespace of the list.
[[nodiscard]] files::archive_file::extract::AllowedLinks tablespace_links(
    const std::optional<tablespaces::TablespacesInfo>& tablespaces);

}  // namespace dorvane::subcommands::restore::restore_tablespaces
