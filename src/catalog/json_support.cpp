/*
 * Text enters through `parse_strict`, which builds a JSON tree and refuses what the finished tree
 * could no longer show, such as a repeated member. The readers then take typed values out of that
 * tree: `StructReader` locates the members of a structure by index, and the `read_` functions
 * convert single values, throwing instead of letting a number wrap. `parse_strict` reports bad
 * text in its return value, the readers by `ReadError`. In the other direction `path_to_json`
 * makes a value and `pretty` turns a tree into text.
 */
#include "catalog/json_support.hpp"

#include <set>

#include <fmt/format.h>

namespace dorvane::catalog::json_support {

namespace {

// One open container of the text being parsed.
struct Frame {
    bool is_object = false;
    bool allow_duplicates = false;
    // Member names met so far in this object; stays empty for an array.
    std::set<std::string> keys;
    // The member whose value is being parsed, so a container opening next directly inside this one
    // is its value.
    std::string last_key;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is
// what a person needs.
std::string without_exception_id(const std::string& what) {
    if (!what.empty() && what.front() == '[') {
        if (const auto close = what.find("] "); close != std::string::npos) {
            return what.substr(close + 2);
        }
    }
    return what;
}

// No catalog format nests deeper than a handful of levels; the limit stops a hostile
// file long before the nested values could exhaust the stack (their destruction and
// every reader recurse).
constexpr std::size_t k_max_depth = 64;
// Thrown out of the parser callback to end the parse at once; returning false there would only
// drop the value and read on.
struct TooDeep {};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, std::string_view map_member) {
    std::vector<Frame> stack;
    std::optional<std::string> duplicate;
    // Mirrors the parser's open containers in `stack`. Repeats must be caught here, because the
    // tree keeps a single value per member name.
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                // The 64th container still opens, with 63 on the stack; the 65th is stopped before
                // its content is read.
                if (stack.size() >= k_max_depth) {
                    throw TooDeep{};
                }
                Frame frame;
                frame.is_object = event == Json::parse_event_t::object_start;
                // In {"backups": {...}} the inner object opens with one frame on the stack whose
                // last key is "backups", so it may repeat names. The records inside it open at a
                // greater depth and stay strict.
                frame.allow_duplicates = frame.is_object && stack.size() == 1 && stack.front().is_object &&
                                         stack.front().last_key == map_member;
                stack.push_back(std::move(frame));
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!stack.empty()) {
                    stack.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                if (!stack.empty() && parsed.is_string()) {
                    Frame& frame = stack.back();
                    auto key = parsed.get<std::string>();
                    // Only the first repeated name is kept, and it is reported after the parse, so
                    // a syntax error later in the text takes precedence.
                    if (!frame.keys.insert(key).second && !frame.allow_duplicates && !duplicate) {
                        duplicate = key;
                    }
                    frame.last_key = std::move(key);
                }
                break;
            case Json::parse_event_t::value:
                break;
        }
        return true;
    };
    Json json;
    try {
        json = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        return std::unexpected(without_exception_id(e.what()));
    } catch (const TooDeep&) {
        return std::unexpected(fmt::format("nesting deeper than {} levels", k_max_depth));
    }
    if (duplicate) {
        return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    }
    return json;
}

std::string pretty(const Json& json) { return json.dump(2); }

// Keeps a reference to `json` and views of the field names, so both must outlive the reader.
// `name` serves the error texts alone.
StructReader::StructReader(const Json& json, std::string_view name, std::initializer_list<std::string_view> fields)
    : json_(json), fields_(fields) {
    if (json.is_array()) {
        // An array carries no names, so position decides the field and the length must match
        // exactly. This is also what keeps the indexing in `find` within bounds.
        if (json.size() != fields_.size()) {
            throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements", json.size(), name,
                                        fields_.size()));
        }
        return;
    }
    if (!json.is_object()) {
        throw ReadError(fmt::format("invalid type: {}, expected struct {}", describe(json), name));
    }
}

// Null means an absent member and occurs only for the object form. A member written as JSON null
// comes back as a pointer to that null value, so `require` accepts it. `index` must be below the
// number of fields.
const Json* StructReader::find(std::size_t index) const {
    if (json_.is_array()) {
        return &json_[index];
    }
    const auto it = json_.find(fields_.at(index));
    return it == json_.end() ? nullptr : &*it;
}

const Json& StructReader::require(std::size_t index) const {
    const Json* value = find(index);
    if (value == nullptr) {
        throw ReadError(fmt::format("missing field `{}`", fields_.at(index)));
    }
    return *value;
}

std::uint64_t read_u64(const Json& json) {
    if (json.is_number_unsigned()) {
        return json.get<std::uint64_t>();
    }
    // The parser stores non-negative integers as unsigned; this branch takes a non-negative value
    // held as signed, as one built from a signed C++ integer is. A float such as 5.0 matches
    // neither branch and is refused.
    if (json.is_number_integer() && json.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(json.get<std::int64_t>());
    }
    throw ReadError(fmt::format("invalid value: {}, expected u64", describe(json)));
}

std::uint32_t read_u32(const Json& json) {
    if (json.is_number_unsigned() || json.is_number_integer()) {
        const bool negative = json.is_number_integer() && !json.is_number_unsigned() && json.get<std::int64_t>() < 0;
        // 4294967295 is accepted and 4294967296 refused, so the cast below never truncates.
        if (!negative && json.get<std::uint64_t>() <= 0xFFFFFFFFULL) {
            return static_cast<std::uint32_t>(json.get<std::uint64_t>());
        }
    }
    throw ReadError(fmt::format("invalid value: {}, expected u32", describe(json)));
}

std::int64_t read_i64(const Json& json) {
    if (json.is_number_unsigned()) {
        // An unsigned value above 9223372036854775807 falls through to the throw, where a plain
        // cast would make it negative.
        if (json.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(json.get<std::uint64_t>());
        }
    } else if (json.is_number_integer()) {
        return json.get<std::int64_t>();
    }
    throw ReadError(fmt::format("invalid value: {}, expected i64", describe(json)));
}

bool read_bool(const Json& json) {
    if (!json.is_boolean()) {
        throw ReadError(fmt::format("invalid type: {}, expected a boolean", describe(json)));
    }
    return json.get<bool>();
}

std::string read_string(const Json& json) {
    if (!json.is_string()) {
        throw ReadError(fmt::format("invalid type: {}, expected a string", describe(json)));
    }
    return json.get<std::string>();
}

// The name is returned unchecked, {"Done": null} giving "Done"; whether the enumeration has such a
// name is for the caller to decide. `enum_name` appears only in the error text.
std::string read_unit_variant(const Json& json, std::string_view enum_name) {
    if (json.is_string()) {
        return json.get<std::string>();
    }
    if (json.is_object() && json.size() == 1 && json.begin().value().is_null()) {
        return json.begin().key();
    }
    throw ReadError(fmt::format("invalid type: {}, expected enum {}", describe(json), enum_name));
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only begin a two-byte form of a code below
        // 0x80, and bytes above 0xF4 because they lead past 0x10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; the check also keeps the reads
        // below in range.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: for E2 82 AC the code goes from 0x2 to 0x82 to
            // 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, which needs one byte,
        // ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

Json path_to_json(const std::filesystem::path& path) {
    // Checked here because nlohmann accepts any bytes in a string and objects only when the tree
    // is dumped. The exception is not a `ReadError`, so a handler for that type does not catch it.
    if (!is_utf8(path.native())) {
        throw std::invalid_argument("path contains invalid UTF-8 characters");
    }
    return Json(path.native());
}

std::filesystem::path read_path(const Json& json) { return std::filesystem::path(read_string(json)); }

}  // namespace dorvane::catalog::json_support
