// How the readers of JSON forms name a value in their errors: "integer `5`",
// "floating point `1.5`", "string \"x\"", "boolean `true`", "null", "sequence" or
// "map". The log position's reader here and the catalog's readers word their errors
// alike, so both take the description from here.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nxdx::pure::json_value {

[[nodiscard]] std::string describe(const nlohmann::json& json);
[[nodiscard]] std::string describe(const nlohmann::ordered_json& json);

}  // namespace nxdx::pure::json_value
