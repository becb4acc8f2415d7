/*
 * Describes a JSON value for error messages: scalars by type and value, arrays and objects by type
 * alone, so a large container never floods the message.
 */
#include "nxdx/pure/json_value.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nxdx::pure::json_value {

namespace {

// A template because json and ordered_json are distinct types with the same interface.
template <class Json>
std::string describe_value(const Json& json) {
    if (json.is_number_unsigned() || json.is_number_integer()) {
        return fmt::format("integer `{}`", json.dump());
    }
    if (json.is_number_float()) {
        return fmt::format("floating point `{}`", json.dump());
    }
    if (json.is_string()) {
        // For a string, dump() already adds the quotes and escapes, so no backquotes are put
        // around it.
        return fmt::format("string {}", json.dump());
    }
    if (json.is_boolean()) {
        return fmt::format("boolean `{}`", json.dump());
    }
    if (json.is_null()) {
        return "null";
    }
    return json.is_array() ? "sequence" : "map";
}

}  // namespace

std::string describe(const nlohmann::json& json) { return describe_value(json); }
std::string describe(const nlohmann::ordered_json& json) { return describe_value(json); }

}  // namespace nxdx::pure::json_value
