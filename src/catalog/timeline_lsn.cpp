/*
 * Converts a log position with its timeline to JSON and back, writing an unknown part as an
 * explicit null.
 */
#include "catalog/timeline_lsn.hpp"

namespace dorvane::catalog {

namespace js = json_support;
using js::Json;

nxdx::pure::page::Lsn read_lsn(const Json& json) {
    try {
        return json.get<nxdx::pure::page::Lsn>();
    } catch (const std::invalid_argument& e) {
        // Callers of the readers handle one error type, so the parser's own exception is
        // translated here with its text kept.
        throw js::ReadError(e.what());
    }
}

Json to_json(const TimelineLsn& value) {
    Json json = Json::object();
    json["lsn"] = value.lsn ? Json(*value.lsn) : Json(nullptr);
    json["timeline"] = value.timeline ? Json(*value.timeline) : Json(nullptr);
    return json;
}

TimelineLsn read_timeline_lsn(const Json& json) {
    const js::StructReader reader(json, "TimelineLsn", {"lsn", "timeline"});
    return TimelineLsn{js::read_optional(reader.find(0), read_lsn), js::read_optional(reader.find(1), js::read_u64)};
}

}  // namespace dorvane::catalog
