// The tablespaces of a backup, as its record keeps them.
//
// A tablespace lives outside the data directory; the data directory only holds a link
// to it in "pg_tblspc" named by its object id. For every backup the record keeps one
// entry per tablespace: the server's row (object id, location, approximate size in
// kilobytes), the object ids of the databases with objects in it, and, for a restore
// or a replica only, the location it is relocated to (never stored).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "catalog/json_support.hpp"

namespace dorvane::tablespaces {

// One row of the server's tablespace list of a base backup. The row of the main data
// directory has neither object id nor location; `size` is there when the server was
// asked for progress information.
struct TablespaceRow {
    std::optional<std::uint64_t> tablespace_location_id;
    std::optional<std::filesystem::path> tablespace_location;
    std::optional<std::int64_t> size;

    friend bool operator==(const TablespaceRow&, const TablespaceRow&) = default;
};

class TablespaceInfo {
public:
    TablespaceInfo(TablespaceRow row, std::optional<std::vector<std::uint32_t>> databases)
        : inner_(std::move(row)), databases_(std::move(databases)) {}

    // Appends the given database ids, duplicates included; an entry without a list takes them as its list.
    void add_databases(const std::vector<std::uint32_t>& databases);

    [[nodiscard]] const TablespaceRow& tablespace_info() const { return inner_; }
    [[nodiscard]] const std::optional<std::vector<std::uint32_t>>& databases() const { return databases_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& mapped_location() const { return mapped_location_; }
    void set_mapped_location(std::optional<std::filesystem::path> location) { mapped_location_ = std::move(location); }

    friend bool operator==(const TablespaceInfo&, const TablespaceInfo&) = default;

private:
    TablespaceRow inner_;
    std::optional<std::vector<std::uint32_t>> databases_;
    std::optional<std::filesystem::path> mapped_location_;
};

class TablespacesInfo {
public:
    TablespacesInfo() = default;
    explicit TablespacesInfo(std::vector<TablespaceInfo> inner) : inner_(std::move(inner)) {}

    [[nodiscard]] const std::vector<TablespaceInfo>& tablespaces_info() const { return inner_; }
    [[nodiscard]] std::vector<TablespaceInfo>& tablespaces_info_mut() { return inner_; }

    friend bool operator==(const TablespacesInfo&, const TablespacesInfo&) = default;

private:
    std::vector<TablespaceInfo> inner_;
};

// JSON form inside a backup record:
//   {"inner": [{"inner": {"tablespace_location_id": n|null, "tablespace_location": s|null,
//                         "size": n|null},
//               "databases": [n, ...]|null}, ...]}
// Every key is written; `mapped_location` never is. Reading skips unknown keys and also
// takes each object as an array of its values in key order. A location that is not
// valid UTF-8 cannot be written.
[[nodiscard]] catalog::json_support::Json to_json(const TablespacesInfo& info);
[[nodiscard]] TablespacesInfo read_tablespaces_info(const catalog::json_support::Json& json);

}  // namespace dorvane::tablespaces
