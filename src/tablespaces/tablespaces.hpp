// The tablespaces of a backup, as its record keeps them.
//
// A tablespace lives outside the data directory; the data directory only holds a link
// to it in "pg_tblspc" named by its object id. For every backup the record keeps one
// entry per tablespace: the server's row (object id, location, approximate size in
// kilobytes), the object ids of the databases with objects in it, and, for a restore
// or a replica only, the location it is relocated to (never stored).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/json_support.hpp"
#include "common_errors.hpp"
#include "errors/error.hpp"
#include "replication_client/rows.hpp"

namespace dorvane::directory::database_directory {
class DatabaseDir;
}

namespace dorvane::directory::restore_target {
class RestoreTarget;
}

namespace dorvane::tablespaces {

enum class ErrorKind {
    NoTablespacesInfo,
    DbOidsByTsOid,
    NoTablespaceInfo,
    NoDatabasePathInfo,
    NoTablespaceOidInfo,
    NoTablespaceWithLocation,
    NoTablespacePathInfo,
    NoFromPathToMap,
    NoTablespaceToMap,
    ParseTsOidFromPathComponent,
    ParsePathForOid,
    WdError,
    CommonError,
    EmptyDirError,
    NotATablespace,
};
// Keyed variants show their catalog text; `ParseTsOidFromPathComponent`,
// `ParsePathForOid`, `WdError`, `CommonError` and `EmptyDirError` have fixed English
// texts, the wrapped error following as the cause.
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error no_tablespaces_info();
[[nodiscard]] Error db_oids_by_ts_oid(std::uint32_t tablespace_oid, ::errors::CausePtr source);
[[nodiscard]] Error no_tablespace_oid_info();
[[nodiscard]] Error no_tablespace_path_info();
[[nodiscard]] Error no_from_path_to_map(const std::filesystem::path& path);
[[nodiscard]] Error no_tablespace_to_map();
[[nodiscard]] Error parse_ts_oid_from_path_component(const std::string& component, ::errors::CausePtr source);
[[nodiscard]] Error parse_path_for_oid(const std::filesystem::path& path);
[[nodiscard]] Error wd_error(::errors::CausePtr source);
// "CommonError: " and the shared error's text; the shared error is the cause.
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error empty_dir_error(::errors::CausePtr source);
// Something else than a link or a directory (a file, a FIFO) stands at `path` in
// "pg_tblspc", where the server keeps its tablespaces.
[[nodiscard]] Error not_a_tablespace(const std::filesystem::path& path);

// The location the server gives an in-place tablespace (made with `LOCATION ''`: a
// directory, not a link, at "pg_tblspc/<oid>"), relative to the data directory.
[[nodiscard]] std::filesystem::path in_place_location(std::uint32_t oid);

// One relocation given on the command line as OLD=NEW (`-T` of `restore` and `replica`).
struct TablespaceMap {
    std::filesystem::path from;  // OLD: the location the backup recorded
    std::filesystem::path to;    // NEW: where the tablespace is placed instead

    // The text cut at every "=" not written "\=" (which stands for a "=" of a path),
    // an empty last piece dropped; exactly two pieces make the map, taken as paths
    // unchanged. Otherwise "Incorrect option argument format".
    [[nodiscard]] static std::expected<TablespaceMap, std::string> from_str(std::string_view text);

    friend bool operator==(const TablespaceMap&, const TablespaceMap&) = default;
};

// One row of the server's tablespace list of a base backup. The row of the main data
// directory has neither object id nor location; `size` is there when the server was
// asked for progress information.
using TablespaceRow = pglink::replication_client::TablespaceInfo;

class TablespaceInfo {
public:
    TablespaceInfo(TablespaceRow row, std::optional<std::vector<std::uint32_t>> databases)
        : inner_(std::move(row)), databases_(std::move(databases)) {}

    // Appends the given database ids, duplicates included; an entry without a list takes them as its list.
    void add_databases(const std::vector<std::uint32_t>& databases);

    [[nodiscard]] const TablespaceRow& tablespace_info() const { return inner_; }
    [[nodiscard]] const std::optional<std::vector<std::uint32_t>>& databases() const { return databases_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& mapped_location() const { return mapped_location_; }
    // Whether the tablespace lies inside the data directory, as the directory
    // "pg_tblspc/<oid>" itself (an in-place tablespace, whose location is relative),
    // and is not relocated: it has no place of its own to claim or link to.
    [[nodiscard]] bool in_place() const {
        return !mapped_location_ && inner_.tablespace_location && inner_.tablespace_location->is_relative();
    }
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

    // The tablespaces of the data directory's "pg_tblspc" (created with mode 0750 when
    // missing): for each link named by a decimal object id, the link's stored target
    // as location, for each directory so named (an in-place tablespace)
    // "pg_tblspc/<oid>", and the object ids of the database directories in its version
    // directory. Anything else there is `NotATablespace`. Two nested walks on the workers of the current arena; no
    // order is promised. The first error ends the discovery.
    [[nodiscard]] static std::expected<TablespacesInfo, Error> from_database_dir(
        const directory::database_directory::DatabaseDir& database_dir);

    // Logs each entry that has an object id (`log_tablespace`).
    void log() const;
    // Merges a newer list of the same chain: entries of known object ids take the newer
    // row and the union of the database lists; new tablespaces are appended in order.
    void add_from(const TablespacesInfo& other);
    // Sets each entry's relocated location from the first map whose `from` equals its
    // location (as paths); `NoTablespacePathInfo` for an entry without a location.
    [[nodiscard]] std::expected<void, Error> add_maps(std::span<const TablespaceMap> maps);
    // Where the tablespace recorded at `location` is to be created: its relocated
    // location when it has one, else `location`.
    [[nodiscard]] std::filesystem::path mapped_path(std::filesystem::path location) const;
    // Makes the target's "pg_tblspc" (owner-only; it must be empty) and links
    // pg_tblspc/<oid> to each tablespace's (relocated) place, which the target claimed
    // before; an in-place tablespace gets the directory pg_tblspc/<oid> instead. An
    // empty list does nothing.
    [[nodiscard]] std::expected<void, Error> prepare_tablespaces(directory::restore_target::RestoreTarget& target) const;

    [[nodiscard]] const std::vector<TablespaceInfo>& tablespaces_info() const { return inner_; }
    [[nodiscard]] std::vector<TablespaceInfo>& tablespaces_info_mut() { return inner_; }

    friend bool operator==(const TablespacesInfo&, const TablespacesInfo&) = default;

private:
    std::vector<TablespaceInfo> inner_;
};

// The name of the server's tablespace map, which a streamed backup carries beside its
// label: one line "<oid> <location>" per tablespace.
inline constexpr const char* k_server_map_file = "tablespace_map";

// Removes the server's tablespace map from a copy (a restore's, a replica's) whose
// tablespace links `prepare_tablespaces` made: left there, it would make the server,
// at its first start, link each tablespace back to where the backup found it, whatever
// `-T` said.
[[nodiscard]] std::expected<void, Error> remove_server_map(directory::restore_target::RestoreTarget& target);

// Verifies the maps against the list (every `from` must be the location of some
// entry) and applies them with `add_maps`. No list: success only for no maps.
[[nodiscard]] std::expected<void, Error> add_tablespaces_maps_internal(std::optional<TablespacesInfo>& info,
                                                                     std::span<const TablespaceMap> maps);

// The two log lines of one tablespace: its object id, and its location when given.
void log_tablespace(std::uint32_t oid, const std::optional<std::filesystem::path>& location);

// The part of a segment file name before its first "." ("16384.1" gives "16384").
[[nodiscard]] std::string oid_from_segment(std::string name);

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
