/*
 * Converts the tablespace list to and from the JSON of a backup record, and extends an entry's
 * database list. Each level has a writer and a matching reader: list, entry, then server row. A
 * value of the wrong shape is reported by throwing `js::ReadError`, which passes through the
 * readers here uncaught. The relocated location is not written, so an entry read back has none.
 */
#include "tablespaces/tablespaces.hpp"

namespace dorvane::tablespaces {

namespace {

namespace js = catalog::json_support;
using js::Json;

Json row_to_json(const TablespaceRow& row) {
    Json json = Json::object();
    json["tablespace_location_id"] = js::optional_to_json(row.tablespace_location_id, [](auto v) { return Json(v); });
    json["tablespace_location"] = js::optional_to_json(row.tablespace_location, js::path_to_json);
    json["size"] = js::optional_to_json(row.size, [](auto v) { return Json(v); });
    return json;
}

TablespaceRow read_row(const Json& json) {
    // The numbers given to `find` are positions in this name list, so the two must change
    // together, and the names must match the keys `row_to_json` writes.
    const js::StructReader reader(json, "TablespaceInfo", {"tablespace_location_id", "tablespace_location", "size"});
    return TablespaceRow{js::read_optional(reader.find(0), js::read_u64),
                         js::read_optional(reader.find(1), js::read_path),
                         js::read_optional(reader.find(2), js::read_i64)};
}

Json info_to_json(const TablespaceInfo& info) {
    Json json = Json::object();
    json["inner"] = row_to_json(info.tablespace_info());
    // An absent list and an empty one stay distinct: the first is written as null, the second as
    // [].
    json["databases"] = js::optional_to_json(info.databases(), [](const auto& list) {
        Json array = Json::array();
        for (const std::uint32_t oid : list) {
            array.push_back(oid);
        }
        return array;
    });
    return json;
}

std::vector<std::uint32_t> read_oids(const Json& json) {
    if (!json.is_array()) {
        throw js::ReadError("invalid type: " + js::describe(json) + ", expected a sequence");
    }
    std::vector<std::uint32_t> oids;
    for (const Json& oid : json) {
        oids.push_back(js::read_u32(oid));
    }
    return oids;
}

TablespaceInfo read_info(const Json& json) {
    const js::StructReader reader(json, "TablespaceInfo", {"inner", "databases"});
    // The row is required, while the database list may be absent.
    return TablespaceInfo(read_row(reader.require(0)), js::read_optional(reader.find(1), read_oids));
}

}  // namespace

void TablespaceInfo::add_databases(const std::vector<std::uint32_t>& databases) {
    // Even an empty argument turns an absent list into a present, empty one.
    if (!databases_) {
        databases_ = databases;
        return;
    }
    // Nothing is merged or sorted here: {5} extended by {5, 7} becomes {5, 5, 7}.
    databases_->insert(databases_->end(), databases.begin(), databases.end());
}

Json to_json(const TablespacesInfo& info) {
    Json list = Json::array();
    for (const TablespaceInfo& entry : info.tablespaces_info()) {
        list.push_back(info_to_json(entry));
    }
    Json json = Json::object();
    json["inner"] = std::move(list);
    return json;
}

TablespacesInfo read_tablespaces_info(const Json& json) {
    const js::StructReader reader(json, "TablespacesInfo", {"inner"});
    const Json& list = reader.require(0);
    if (!list.is_array()) {
        throw js::ReadError("invalid type: " + js::describe(list) + ", expected a sequence");
    }
    // Entries keep the order of the array. One bad entry throws before anything is returned, so a
    // caller never gets a partial list.
    std::vector<TablespaceInfo> entries;
    for (const Json& entry : list) {
        entries.push_back(read_info(entry));
    }
    return TablespacesInfo(std::move(entries));
}

}  // namespace dorvane::tablespaces
