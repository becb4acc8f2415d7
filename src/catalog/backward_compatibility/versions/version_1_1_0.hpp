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

// The record's ten members in order, absent values as null. Throws `ReadError`.
[[nodiscard]] json_support::Json to_json(const Backup& backup);
[[nodiscard]] Backup read_backup(const json_support::Json& json);

// The top level of this layout: {"backup_dir": ..., "backups": {...}}, or the array
// of the two values. The error says why the text does not fit.
[[nodiscard]] std::expected<Catalog, std::string> read_catalog(std::string_view text);

}  // namespace dorvane::catalog::backward_compatibility::versions::version_1_1_0
