// Catalog format 1.4.0, the last layout before the current one.
//
//   {"catalog_dir": {"inner": "<path>"}, "backups": {...}, "dorvane_version": "1.4.0"}
//
// Compared with 1.3.0 a record adds a comment, a kind with its copy kind, the flag of
// a streamed backup (stored as "remote"), a stop position, the tablespaces, the
// cluster version as a plain number and the server release. Compared with the current
// layout the positions have no timeline, there is no checksum and times are RFC 3339.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/backup.hpp"
#include "catalog/backward_compatibility/error.hpp"
#include "catalog/backward_compatibility/upgrade_context.hpp"
#include "catalog/backward_compatibility/versions/version_1_3_0.hpp"
#include "catalog/backward_compatibility/versions/versions.hpp"
#include "catalog/catalog.hpp"
#include "directory/directory.hpp"
#include "nxdx/pure/page.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_4_0 {

struct Backup {
    backup::Identifier identifier;
    std::optional<std::string> comment;
    backup::Status status = backup::Status::done();
    backup::Size size;
    std::optional<backup::Size> compressed_size;
    bool archived = false;
    backup::Kind kind = backup::Kind::full(backup::CopyKind::Direct);
    bool remote = false;
    std::optional<backup::Identifier> parent;
    std::optional<nxdx::pure::page::Lsn> start_lsn;
    std::optional<nxdx::pure::page::Lsn> stop_lsn;
    backup::DateTime start_time{};
    std::optional<backup::DateTime> end_time;
    std::optional<tablespaces::TablespacesInfo> tablespaces_info;
    ClusterVersion cluster_version = 0;
    BaseVersion base_version = BaseVersion::Undefined;
};

struct Catalog {
    directory::Directory catalog_dir;
    std::map<backup::Identifier, Backup> backups;
    BaseVersion dorvane_version = BaseVersion::V1_4_0;

    [[nodiscard]] json_support::Json to_json() const;
};

// The record's sixteen members in order, absent values as null. Throws `ReadError`.
[[nodiscard]] json_support::Json to_json(const Backup& backup);
[[nodiscard]] Backup read_backup(const json_support::Json& json);

[[nodiscard]] std::expected<Catalog, std::string> read_catalog(std::string_view text);

// The step from 1.3.0: every backup directory must exist and hold a backup, and its
// server release is read from it; one bad backup stops the whole step
// (`DirectoryError`, `VersionsError`). Works in `context.backups_dir`.
[[nodiscard]] std::expected<Catalog, backward_compatibility::Error> try_from(version_1_3_0::Catalog old,
                                                                             const UpgradeContext& context);

// The last step, into the current catalog: an empty catalog of the running program's
// version on `context.backups_dir`, every record converted as it is (nothing on disk
// is looked at). Errors are `CatalogError`.
[[nodiscard]] std::expected<catalog::Catalog, backward_compatibility::Error> into_current(
    Catalog old, const UpgradeContext& context);

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_4_0
