/*
 * Reads and writes catalog format 1.4.0 and carries a catalog through it from 1.3.0 to the current
 * layout. The frame of the file is shared with 1.3.0: `read_catalog` and `Catalog::to_json` pass
 * their record functions to the 1.3.0 helpers, so just the record layout is defined here.
 * `try_from` fills new records from the older ones and reads each server release from the backup's
 * directory; `into_current` then replays each record into a fresh current catalog. Both steps
 * consume the old catalog, work in the context's directory instead of the recorded one, and return
 * no catalog after the first error.
 */
#include "catalog/backward_compatibility/versions/version_1_4_0.hpp"

#include "catalog/backward_compatibility/versions/rfc3339.hpp"
#include "catalog/timeline_lsn.hpp"
#include "directory/restore_directory.hpp"
#include "files/archive_file/archive_functions.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_4_0 {

namespace {

namespace fs = std::filesystem;
namespace js = json_support;
using js::Json;
using nxdx::pure::page::Lsn;

Json optional_lsn(const std::optional<Lsn>& lsn) { return lsn ? Json(*lsn) : Json(nullptr); }

// Records up to 1.3.0 carry no copy kind, so `Direct` is filled in for them; whatever is not
// `Full` becomes incremental.
backup::Kind direct(version_1_1_0::Kind kind) {
    return kind == version_1_1_0::Kind::Full ? backup::Kind::full(backup::CopyKind::Direct)
                                             : backup::Kind::incremental(backup::CopyKind::Direct);
}

}  // namespace

Json to_json(const Backup& backup) {
    Json json = Json::object();
    json["identifier"] = backup.identifier.text();
    json["comment"] = backup.comment ? Json(*backup.comment) : Json(nullptr);
    json["status"] = backup::to_json(backup.status);
    json["size"] = backup.size.value;
    json["compressed_size"] = backup.compressed_size ? Json(backup.compressed_size->value) : Json(nullptr);
    json["archived"] = backup.archived;
    json["kind"] = backup::to_json(backup.kind);
    json["remote"] = backup.remote;
    json["parent"] = backup.parent ? Json(backup.parent->text()) : Json(nullptr);
    json["start_lsn"] = optional_lsn(backup.start_lsn);
    json["stop_lsn"] = optional_lsn(backup.stop_lsn);
    json["start_time"] = rfc3339::to_json(backup.start_time);
    json["end_time"] = backup.end_time ? rfc3339::to_json(*backup.end_time) : Json(nullptr);
    json["tablespaces_info"] = backup.tablespaces_info ? tablespaces::to_json(*backup.tablespaces_info) : Json(nullptr);
    json["cluster_version"] = backup.cluster_version;
    json["base_version"] = base_version_to_json(backup.base_version);
    return json;
}

// Fields are fetched by their position in the list of names below: 0 is "identifier", 15 is
// "base_version". A name inserted in the middle shifts every later number, so the list and the
// calls must change together. The `std::optional` members go through `find` and `read_optional`,
// the others through `require`.
Backup read_backup(const Json& json) {
    const js::StructReader reader(
        json, "Backup",
        {"identifier", "comment", "status", "size", "compressed_size", "archived", "kind", "remote", "parent",
         "start_lsn", "stop_lsn", "start_time", "end_time", "tablespaces_info", "cluster_version", "base_version"});
    Backup backup;
    backup.identifier = backup::Identifier(js::read_string(reader.require(0)));
    backup.comment = js::read_optional(reader.find(1), js::read_string);
    backup.status = backup::read_status(reader.require(2));
    backup.size = backup::Size{js::read_u64(reader.require(3))};
    backup.compressed_size =
        js::read_optional(reader.find(4), [](const Json& v) { return backup::Size{js::read_u64(v)}; });
    backup.archived = js::read_bool(reader.require(5));
    backup.kind = backup::read_kind(reader.require(6));
    backup.remote = js::read_bool(reader.require(7));
    backup.parent =
        js::read_optional(reader.find(8), [](const Json& v) { return backup::Identifier(js::read_string(v)); });
    backup.start_lsn = js::read_optional(reader.find(9), catalog::read_lsn);
    backup.stop_lsn = js::read_optional(reader.find(10), catalog::read_lsn);
    backup.start_time = rfc3339::read_time(reader.require(11));
    backup.end_time = js::read_optional(reader.find(12), rfc3339::read_time);
    backup.tablespaces_info = js::read_optional(reader.find(13), tablespaces::read_tablespaces_info);
    backup.cluster_version = js::read_u32(reader.require(14));
    backup.base_version = read_base_version(reader.require(15));
    return backup;
}

Json Catalog::to_json() const {
    // The namespace must be spelled out: inside this member function a bare `to_json` would find
    // `Catalog::to_json`, which takes no arguments, and hide the free function.
    return version_1_3_0::catalog_to_json(*this, [](const Backup& record) { return version_1_4_0::to_json(record); });
}

std::expected<Catalog, std::string> read_catalog(std::string_view text) {
    return version_1_3_0::read_catalog_of<Catalog>(text, read_backup);
}

std::expected<Catalog, backward_compatibility::Error> try_from(version_1_3_0::Catalog old,
                                                               const UpgradeContext& context) {
    // The second argument lets a missing backups directory be made, with mode 0750. The directory
    // held in `old` is not consulted.
    auto catalog_dir = directory::Directory::new_internal(context.backups_dir, true, 0750);
    if (!catalog_dir) {
        return std::unexpected(directory_error(std::move(catalog_dir).error()));
    }
    Catalog catalog{std::move(*catalog_dir), {}, BaseVersion::V1_4_0};
    for (auto& [key, record] : old.backups) {
        // The backup is looked up by the record's own identifier; it and the key must
        // both be base-36 names, the only names of backup directories.
        const fs::path dir = catalog.catalog_dir.join(record.identifier.text());
        // Both names are checked before `RestoreDir` is given the path. Up to here `dir` is just a
        // composed path, built early because the error reports it.
        if (!key.is_valid() || !record.identifier.is_valid()) {
            return std::unexpected(directory_error(directory::invalid_restore_dir(dir)));
        }
        auto backup_dir = directory::restore_directory::RestoreDir::new_(dir, true);
        if (!backup_dir) {
            return std::unexpected(directory_error(std::move(backup_dir).error()));
        }
        // 1.3.0 records hold no server release, so it is taken from the backup itself, with the
        // unpack function passed along for reading out of an archive.
        auto base_version = backup_dir->nxd_version(files::archive_file::archive_functions::unpack_specified_file);
        if (!base_version) {
            return std::unexpected(versions_error(std::move(base_version).error()));
        }
        // Members without a counterpart in the older record keep their defaults: `comment`,
        // `stop_lsn` and `tablespaces_info` stay empty and `remote` stays false.
        Backup converted;
        // The map key, not the record's own identifier, becomes the new identifier, so key and
        // record agree from here on.
        converted.identifier = key;
        converted.status = std::move(record.status);
        converted.size = record.size;
        converted.compressed_size = record.compressed_size;
        converted.archived = record.archived;
        converted.kind = direct(record.kind);
        converted.parent = std::move(record.parent);
        converted.start_lsn = record.start_lsn;
        converted.start_time = record.start_time;
        converted.end_time = record.end_time;
        converted.cluster_version = static_cast<ClusterVersion>(record.cluster_version);
        converted.base_version = *base_version;
        // `key` is const and only copied, so it is still intact after the moves out of `record`.
        // Keys of the old map are unique, so each `emplace` inserts.
        catalog.backups.emplace(key, std::move(converted));
    }
    return catalog;
}

std::expected<catalog::Catalog, backward_compatibility::Error> into_current(Catalog old,
                                                                            const UpgradeContext& context) {
    // `with_directory` also stamps the catalog with the running program's version, so the old
    // `dorvane_version` is dropped here.
    auto current = catalog::Catalog::with_directory(context.backups_dir);
    if (!current) {
        return std::unexpected(catalog_error(std::move(current).error()));
    }
    for (auto& [key, record] : old.backups) {
        auto converted = backup::Backup::start(key, record.start_time, record.kind, record.archived, record.remote);
        converted.set_comment(std::move(record.comment));
        converted.increase_size(record.size.value);
        converted.compressed_size = record.compressed_size;
        converted.parent = std::move(record.parent);
        // The setters take plain values, so an absent position or tablespace list is left as
        // `start` made it.
        if (record.start_lsn) {
            converted.set_start_lsn_value(*record.start_lsn);
        }
        if (record.stop_lsn) {
            converted.set_stop_lsn_value(*record.stop_lsn);
        }
        if (record.tablespaces_info) {
            converted.add_tablespaces_info(std::move(*record.tablespaces_info));
        }
        converted.set_cluster_version(record.cluster_version);
        converted.set_base_version(record.base_version);
        // An end time and the status go in together through `finish`. A record without an end time
        // gets its status alone, so an in-progress backup keeps that status, which
        // `Catalog::load_or_create` looks for when it cancels unfinished backups.
        if (record.end_time) {
            converted.finish(std::move(record.status), *record.end_time);
        } else {
            converted.set_status(std::move(record.status));
        }
        // `add_backup` refuses an identifier that is already present; that refusal ends the
        // conversion instead of overwriting a record.
        if (auto added = current->add_backup(std::move(converted)); !added) {
            return std::unexpected(catalog_error(std::move(added).error()));
        }
    }
    // The error type of `current` differs from the one returned, so the catalog is moved out of it
    // by hand; a plain `*current` would ask for a copy.
    return std::move(*current);
}

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_4_0
