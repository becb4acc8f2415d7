// Catalog format 1.1.0, the oldest layout of "catalog.json".
//
//   {"backup_dir": "<path>", "backups": {"<identifier>": record, ...}}
//
// A record has ten members: identifier, status, size, compressed_size, archived, kind
// ("Full" or "Incremental"), parent, start_lsn (the log position as one number),
// start_time and end_time (RFC 3339 text). Format 1.2.0 has exactly the same text, so
// every file of this layout is read as 1.1.0 first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/backup.hpp"
#include "catalog/backward_compatibility/versions/rfc3339.hpp"
#include "catalog/json_support.hpp"

namespace dorvane::catalog::backward_compatibility::versions::version_1_1_0 {

enum class Kind { Full, Incremental };

// A log position held as one number: the high 32 bits are the file id, the low 32 bits
// the byte offset.
using Lsn = std::uint64_t;

struct Backup {
    backup::Identifier identifier;
    backup::Status status = backup::Status::done();
    backup::Size size;
    std::optional<backup::Size> compressed_size;
    bool archived = false;
    Kind kind = Kind::Full;
    std::optional<backup::Identifier> parent;
    std::optional<Lsn> start_lsn;
    backup::DateTime start_time{};
    std::optional<backup::DateTime> end_time;
};

struct Catalog {
    std::filesystem::path backup_dir;
    std::map<backup::Identifier, Backup> backups;
};

// "Full" or "Incremental"; {"Full": null} is read too.
[[nodiscard]] json_support::Json to_json(Kind kind);
[[nodiscard]] Kind read_kind(const json_support::Json& json);

// The ten members of this layout's record, in order, absent values as null. Format
// 1.3.0 keeps them and only changes the type of `start_lsn`, so `Record` is a record
// of either layout.
template <class Record>
void write_members(json_support::Json& json, const Record& backup) {
    using json_support::Json;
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
}

// Reads the ten members from fields 0 to 9 of `reader`, the log position with
// `read_lsn`. Throws `ReadError`.
template <class Record, class ReadLsn>
void read_members(const json_support::StructReader& reader, Record& backup, ReadLsn read_lsn) {
    namespace js = json_support;
    using js::Json;
    backup.identifier = backup::Identifier(js::read_string(reader.require(0)));
    backup.status = backup::read_status(reader.require(1));
    backup.size = backup::Size{js::read_u64(reader.require(2))};
    backup.compressed_size =
        js::read_optional(reader.find(3), [](const Json& v) { return backup::Size{js::read_u64(v)}; });
    backup.archived = js::read_bool(reader.require(4));
    backup.kind = read_kind(reader.require(5));
    backup.parent =
        js::read_optional(reader.find(6), [](const Json& v) { return backup::Identifier(js::read_string(v)); });
    backup.start_lsn = js::read_optional(reader.find(7), read_lsn);
    backup.start_time = rfc3339::read_time(reader.require(8));
    backup.end_time = js::read_optional(reader.find(9), rfc3339::read_time);
}

// The record's ten members in order, absent values as null. Throws `ReadError`.
[[nodiscard]] json_support::Json to_json(const Backup& backup);
[[nodiscard]] Backup read_backup(const json_support::Json& json);

// The top level of this layout: {"backup_dir": ..., "backups": {...}}, or the array
// of the two values. The error says why the text does not fit.
[[nodiscard]] std::expected<Catalog, std::string> read_catalog(std::string_view text);

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_1_0
