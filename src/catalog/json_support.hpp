// The JSON reading and writing rules shared by every catalog form.
//
// Writing: members in the order they were inserted, two blanks of indentation per
// level, "{}" and "[]" for empty containers, non-ASCII text unescaped, and no line
// break after the last brace. Reading is strict where the file's structures are: a
// member given twice is refused, a required member must be there, numbers must fit
// their field. Readers throw `ReadError`; the catalog readers turn that into "this
// text is not in my format".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nxdx/pure/json_value.hpp"

namespace dorvane::catalog::json_support {

using Json = nlohmann::ordered_json;

// A value that does not have the form its reader expects.
class ReadError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Parses one JSON value that may be followed by white space only. A member that occurs
// twice in one object is refused, except in the object that is the value of the
// top-level member named `map_member` (a map keyed by identifier, where the later
// record wins). Nesting deeper than 64 arrays or objects is refused. The error text
// names the line and column.
[[nodiscard]] std::expected<Json, std::string> parse_strict(std::string_view text,
                                                            std::string_view map_member = "backups");

// The catalog's pretty text of a value. Throws nlohmann's type_error for text that is
// not valid UTF-8.
[[nodiscard]] std::string pretty(const Json& json);

// Reads a structure written as an object with named members, or as an array of its
// values in member order. Unknown members are skipped.
class StructReader {
public:
    StructReader(const Json& json, std::string_view name, std::initializer_list<std::string_view> fields);

    // The value of field `index`, or null when the object lacks it.
    [[nodiscard]] const Json* find(std::size_t index) const;
    // The value of field `index`; a missing one throws "missing field".
    [[nodiscard]] const Json& require(std::size_t index) const;

private:
    const Json& json_;
    std::vector<std::string_view> fields_;
};

// Describes a value the way reader errors do ("integer `5`", "string \"x\"", "map").
using nxdx::pure::json_value::describe;

[[nodiscard]] std::uint64_t read_u64(const Json& json);
[[nodiscard]] std::uint32_t read_u32(const Json& json);
[[nodiscard]] std::int64_t read_i64(const Json& json);
[[nodiscard]] bool read_bool(const Json& json);
[[nodiscard]] std::string read_string(const Json& json);

// Reads a unit enumeration value: the string "Name", or {"Name": null}. Returns the name.
[[nodiscard]] std::string read_unit_variant(const Json& json, std::string_view enum_name);

// Whether `text` is valid UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text);

// A path as a JSON string. A path that is not valid UTF-8 cannot be written and
// throws std::invalid_argument("path contains invalid UTF-8 characters").
[[nodiscard]] Json path_to_json(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path read_path(const Json& json);

template <class T, class Write>
[[nodiscard]] Json optional_to_json(const std::optional<T>& value, Write write) {
    return value ? write(*value) : Json(nullptr);
}

// Reads an optional field: absent or null gives nothing.
template <class Read>
[[nodiscard]] auto read_optional(const Json* json, Read read) -> std::optional<decltype(read(*json))> {
    if (json == nullptr || json->is_null()) {
        return std::nullopt;
    }
    return read(*json);
}

// A map as a JSON object: each value written under its key's `text()`.
template <class Key, class T, class Write>
[[nodiscard]] Json map_to_json(const std::map<Key, T>& map, Write write) {
    Json json = Json::object();
    for (const auto& [key, value] : map) {
        json[key.text()] = write(value);
    }
    return json;
}

// A JSON object as a map: each member read with `read` under the key made from its
// name; a later member with the same key replaces an earlier one. Anything but an
// object throws `ReadError`.
template <class Key, class Read>
[[nodiscard]] auto read_map(const Json& json, Read read) -> std::map<Key, decltype(read(json))> {
    if (!json.is_object()) {
        throw ReadError("invalid type: " + describe(json) + ", expected a map");
    }
    std::map<Key, decltype(read(json))> map;
    for (const auto& [name, value] : json.items()) {
        map.insert_or_assign(Key(name), read(value));
    }
    return map;
}

}  // namespace dorvane::catalog::json_support
