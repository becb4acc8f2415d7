// Catalog format 1.3.0.
//
//   {"catalog_dir": {"inner": "<path>"}, "backups": {...}, "dorvane_version": "1.3.0"}
//
// The first layout with the backups directory as a directory record, a format version,
// the log position as {"file_id", "byte_offset"} and, per backup, the cluster version
// ("Undefined", "1.1.0", "1.2.0" or "1.3.0"). The step from 1.2.0 finds each backup's
// cluster version in its control file, taken out of the archive first for a
// compressed backup.
#pragma once

#include <exception>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/backup.hpp"
#include "catalog/backward_compatibility/error.hpp"
#include "catalog/backward_compatibility/upgrade_context.hpp"
#include "catalog/backward_compatibility/versions/version_1_2_0.hpp"
#include "catalog/backward_compatibility/versions/versions.hpp"
#include "directory/directory.hpp"
#include "nxdx/pure/page.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_3_0 {

struct Backup {
    backup::Identifier identifier;
    backup::Status status = backup::Status::done();
    backup::Size size;
    std::optional<backup::Size> compressed_size;
    bool archived = false;
    version_1_1_0::Kind kind = version_1_1_0::Kind::Full;
    std::optional<backup::Identifier> parent;
    std::optional<nxdx::pure::page::Lsn> start_lsn;
    backup::DateTime start_time{};
    std::optional<backup::DateTime> end_time;
    version_1_2_0::ClusterVersion cluster_version = version_1_2_0::ClusterVersion::Undefined;
};

struct Catalog {
    directory::Directory catalog_dir;
    std::map<backup::Identifier, Backup> backups;
    BaseVersion dorvane_version = BaseVersion::V1_3_0;

    [[nodiscard]] json_support::Json to_json() const;
};

// The record's eleven members in order, absent values as null. Throws `ReadError`.
[[nodiscard]] json_support::Json to_json(const Backup& backup);
[[nodiscard]] Backup read_backup(const json_support::Json& json);

[[nodiscard]] std::expected<Catalog, std::string> read_catalog(std::string_view text);

// The top level this layout brought in and 1.4.0 keeps: {"catalog_dir": ...,
// "backups": {...}, "dorvane_version": ...}. `AnyCatalog` is the catalog of either
// layout; its records are written with `write_record`.
template <class AnyCatalog, class WriteRecord>
[[nodiscard]] json_support::Json catalog_to_json(const AnyCatalog& catalog, WriteRecord write_record) {
    json_support::Json json = json_support::Json::object();
    json["catalog_dir"] = directory::to_json(catalog.catalog_dir);
    json["backups"] = json_support::map_to_json(catalog.backups, write_record);
    json["dorvane_version"] = base_version_to_json(catalog.dorvane_version);
    return json;
}

// Reads that top level, the records with `read_record`; the error says why the text
// does not fit.
template <class AnyCatalog, class ReadRecord>
[[nodiscard]] std::expected<AnyCatalog, std::string> read_catalog_of(std::string_view text, ReadRecord read_record) {
    namespace js = json_support;
    auto json = js::parse_strict(text, "backups");
    if (!json) {
        return std::unexpected(std::move(json).error());
    }
    try {
        const js::StructReader reader(*json, "Catalog", {"catalog_dir", "backups", "dorvane_version"});
        auto catalog_dir = directory::read_directory(reader.require(0));
        const js::Json& records = reader.require(1);
        const auto version = read_base_version(reader.require(2));
        auto backups = js::read_map<backup::Identifier>(records, read_record);
        return AnyCatalog{std::move(catalog_dir), std::move(backups), version};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The step from 1.2.0. Works in `context.backups_dir`, which becomes `catalog_dir`;
// the version becomes "1.3.0". A control file or archive entry that cannot be read
// only gives a warning and "Undefined". A compressed backup's directory that cannot be
// opened or created gives `DirectoryError`.
[[nodiscard]] std::expected<Catalog, backward_compatibility::Error> try_from(version_1_2_0::Catalog old,
                                                                             const UpgradeContext& context);

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_3_0
