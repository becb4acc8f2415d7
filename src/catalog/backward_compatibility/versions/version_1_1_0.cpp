#include "catalog/backward_compatibility/versions/version_1_1_0.hpp"

#include <fmt/format.h>

#include "catalog/backward_compatibility/versions/rfc3339.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_1_0 {

namespace js = json_support;
using js::Json;

Json to_json(Kind kind) { return Json(kind == Kind::Full ? "Full" : "Incremental"); }

Kind read_kind(const Json& json) {
    const std::string name = js::read_unit_variant(json, "Kind");
    if (name == "Full") {
        return Kind::Full;
    }
    if (name == "Incremental") {
        return Kind::Incremental;
    }
    throw js::ReadError(fmt::format("unknown variant `{}`, expected `Full` or `Incremental`", name));
}

Json to_json(const Backup& backup) {
    Json json = Json::object();
    json["identifier"] = backup.identifier.text();
    json["status"] = backup::to_json(backup.status);
    json["size"] = backup.size.value;
    json["compressed_size"] = backup.compressed_size ? Json(backup.compressed_size->value) : Json(nullptr);
    json["archived"] = backup.archived;
    json["kind"] = to_json(backup.kind);
    json["parent"] = backup.parent ? Json(backup.parent->text()) : Json(nullptr);
    json["start_lsn"] = backup.start_lsn ? Json(*backup.start_lsn) : Json(nullptr);
    json["start_time"] = rfc3339::to_json(backup.start_time);
    json["end_time"] = backup.end_time ? rfc3339::to_json(*backup.end_time) : Json(nullptr);
    return json;
}

Backup read_backup(const Json& json) {
    const js::StructReader reader(json, "Backup",
                                  {"identifier", "status", "size", "compressed_size", "archived", "kind", "parent",
                                   "start_lsn", "start_time", "end_time"});
    Backup backup;
    backup.identifier = backup::Identifier(js::read_string(reader.require(0)));
    backup.status = backup::read_status(reader.require(1));
    backup.size = backup::Size{js::read_u64(reader.require(2))};
    backup.compressed_size =
        js::read_optional(reader.find(3), [](const Json& v) { return backup::Size{js::read_u64(v)}; });
    backup.archived = js::read_bool(reader.require(4));
    backup.kind = read_kind(reader.require(5));
    backup.parent =
        js::read_optional(reader.find(6), [](const Json& v) { return backup::Identifier(js::read_string(v)); });
    backup.start_lsn = js::read_optional(reader.find(7), js::read_u64);
    backup.start_time = rfc3339::read_time(reader.require(8));
    backup.end_time = js::read_optional(reader.find(9), rfc3339::read_time);
    return backup;
}

std::expected<Catalog, std::string> read_catalog(std::string_view text) {
    auto json = js::parse_strict(text, "backups");
    if (!json) {
        return std::unexpected(std::move(json).error());
    }
    try {
        const js::StructReader reader(*json, "Catalog", {"backup_dir", "backups"});
        Catalog catalog;
        catalog.backup_dir = js::read_path(reader.require(0));
        catalog.backups = js::read_map<backup::Identifier>(reader.require(1), read_backup);
        return catalog;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_1_0
