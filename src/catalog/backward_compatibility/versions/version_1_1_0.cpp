/*
 * Reads and writes the records of the oldest layout and reads its top level. `read_catalog` parses
 * the text and passes each entry of the map to `read_backup`, which leaves the members to the
 * shared template `read_members`. Below the top level, failures travel as exceptions, and
 * `read_catalog` turns them into an error text.
 */
#include "catalog/backward_compatibility/versions/version_1_1_0.hpp"

#include <fmt/format.h>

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
    write_members(json, backup);
    return json;
}

Backup read_backup(const Json& json) {
    // The order of these names is binding: `read_members` asks for fields by position, so
    // "identifier" must stay 0 and "end_time" 9.
    const js::StructReader reader(json, "Backup",
                                  {"identifier", "status", "size", "compressed_size", "archived", "kind", "parent",
                                   "start_lsn", "start_time", "end_time"});
    Backup backup;
    read_members(reader, backup, js::read_u64);
    return backup;
}

std::expected<Catalog, std::string> read_catalog(std::string_view text) {
    auto json = js::parse_strict(text, "backups");
    if (!json) {
        return std::unexpected(std::move(json).error());
    }
    // Catches every standard exception, not just `ReadError`, so a record that does not fit makes
    // the whole text refused with a reason.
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
