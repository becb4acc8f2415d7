// The record the catalog keeps for every backup, and the small value types of its fields.
//
// A record is made when a backup starts (status `InProgress`), filled in while the backup
// runs and finished with `Done` or `Error` and its end time. Records are plain values:
// copying one copies every field. The JSON form written here is the one "catalog.json"
// stores; the readers accept exactly what the catalog promises to read back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/backward_compatibility/versions/versions.hpp"
#include "catalog/json_support.hpp"
#include "catalog/timeline_lsn.hpp"
#include "nxdx/pure/page.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::catalog::backup {

using json_support::Json;
using backward_compatibility::versions::BaseVersion;
using backward_compatibility::versions::ClusterVersion;

// A UTC instant to the nanosecond.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The name of a backup and of its directory inside the backups directory.
class Identifier {
public:
    Identifier() = default;
    explicit Identifier(std::string text) : text_(std::move(text)) {}
    explicit Identifier(std::string_view text) : text_(text) {}
    explicit Identifier(const char* text) : text_(text) {}

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const std::string& to_string() const { return text_; }
    // Whether the text is a non-empty run of the base-36 digits 0-9 and A-Z, the only
    // names the program issues. Only such a name is safe as one path component below
    // the backups directory.
    [[nodiscard]] bool is_valid() const;

    friend auto operator<=>(const Identifier&, const Identifier&) = default;
    friend bool operator==(const Identifier&, const Identifier&) = default;

private:
    std::string text_;
};

struct Base36Encoder {
    // The time's milliseconds since the Unix epoch in base 36, most significant digit
    // first, no leading zeros ("0" for the epoch itself).
    [[nodiscard]] static Identifier encode(DateTime time);
};

class Status {
public:
    // `Changing`: a finished backup whose files a command is rewriting in place (the
    // page checksums `validate -t nxd-checksum -e` fills in). Until that command ends,
    // the files match neither the old nor the new backup checksum; a run cut short
    // leaves the status for a rerun of the same command to complete.
    enum class Type { Done, InProgress, Cancelled, Error, Changing };

    [[nodiscard]] static Status done() { return Status(Type::Done, {}); }
    [[nodiscard]] static Status in_progress() { return Status(Type::InProgress, {}); }
    [[nodiscard]] static Status cancelled() { return Status(Type::Cancelled, {}); }
    [[nodiscard]] static Status changing() { return Status(Type::Changing, {}); }
    // The error chain of the failure as text.
    [[nodiscard]] static Status error(std::string text) { return Status(Type::Error, std::move(text)); }

    [[nodiscard]] Type type() const { return type_; }
    [[nodiscard]] bool is_done() const { return type_ == Type::Done; }
    // The text of an `Error` status; empty for the others.
    [[nodiscard]] const std::string& error_text() const { return error_; }
    // The localised display text ("Done", "In progress", ...); the error text is not part of it.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Status&, const Status&) = default;

private:
    Status(Type type, std::string error) : type_(type), error_(std::move(error)) {}

    Type type_;
    std::string error_;
};

// How the data reached the backup: copied from a data directory, or received over the
// replication protocol.
enum class CopyKind { Direct, Stream };

class Kind {
public:
    enum class Type { Full, Incremental };

    [[nodiscard]] static Kind full(CopyKind copy) { return Kind(Type::Full, copy); }
    [[nodiscard]] static Kind incremental(CopyKind copy) { return Kind(Type::Incremental, copy); }

    [[nodiscard]] Type type() const { return type_; }
    [[nodiscard]] CopyKind copy_kind() const { return copy_; }
    [[nodiscard]] bool is_full() const { return type_ == Type::Full; }
    // The localised display text ("Full (Direct)", ...).
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Kind&, const Kind&) = default;

private:
    Kind(Type type, CopyKind copy) : type_(type), copy_(copy) {}

    Type type_;
    CopyKind copy_;
};

// A byte count. Shown in binary units with two decimals: 1536 is "1.50KiB".
struct Size {
    std::uint64_t value = 0;

    [[nodiscard]] std::uint64_t bytes() const { return value; }
    [[nodiscard]] std::uint64_t as_bytes() const { return value; }
    explicit operator std::uint64_t() const { return value; }
    [[nodiscard]] std::string to_string() const;

    friend auto operator<=>(const Size&, const Size&) = default;
};

// The backup checksum. Shown in decimal.
struct Checksum {
    std::uint64_t value = 0;

    explicit operator std::uint64_t() const { return value; }
    [[nodiscard]] std::string to_string() const { return std::to_string(value); }

    friend auto operator<=>(const Checksum&, const Checksum&) = default;
};

// The time text of "catalog.json": UTC, "%F %T%.9f %:z", as in
// "2024-01-02 03:04:05.500000000 +00:00".
namespace datetime_with_utc {
[[nodiscard]] std::string serialize(DateTime time);
// Reads the text back; a text of another form, or with an offset other than +00:00,
// or naming a date-time that does not exist, is refused with the reason.
[[nodiscard]] std::expected<DateTime, std::string> deserialize(std::string_view text);
}  // namespace datetime_with_utc

// A log position as a value of the server's `pg_lsn` type: 8 bytes, most significant first.
struct SqlLsn {
    nxdx::pure::page::Lsn lsn;

    [[nodiscard]] std::array<std::byte, 8> to_sql() const;
    // Reads a `pg_lsn` column value; fewer than 8 bytes give nothing.
    [[nodiscard]] static std::optional<SqlLsn> from_sql(std::span<const std::byte> bytes);
};

class Backup {
public:
    // A new record: `InProgress`, size 0, cluster version 0, base version `Undefined`,
    // every optional field empty.
    [[nodiscard]] static Backup start(Identifier identifier, DateTime start_time, Kind kind, bool archived,
                                      bool stream);

    [[nodiscard]] const Identifier& identifier() const { return identifier_; }
    [[nodiscard]] Status status() const { return status_; }
    [[nodiscard]] Size size() const { return size_; }
    [[nodiscard]] bool remote() const { return stream_; }
    [[nodiscard]] std::optional<Checksum> checksum() const { return checksum_; }
    [[nodiscard]] bool is_full() const { return kind.is_full(); }
    [[nodiscard]] bool is_archived() const { return archived_; }
    [[nodiscard]] DateTime start_time() const { return start_time_; }
    [[nodiscard]] std::optional<DateTime> end_time() const { return end_time_; }
    [[nodiscard]] ClusterVersion cluster_version() const { return cluster_version_; }
    [[nodiscard]] BaseVersion base_version() const { return base_version_; }
    [[nodiscard]] const TimelineLsn& start_lsn() const { return start_lsn_; }
    [[nodiscard]] const TimelineLsn& stop_lsn() const { return stop_lsn_; }
    [[nodiscard]] std::optional<nxdx::pure::page::Lsn> start_lsn_value() const { return start_lsn_.lsn; }
    [[nodiscard]] std::optional<nxdx::pure::page::Lsn> stop_lsn_value() const { return stop_lsn_.lsn; }
    [[nodiscard]] std::optional<std::uint64_t> stop_lsn_timeline() const { return stop_lsn_.timeline; }
    [[nodiscard]] const std::optional<tablespaces::TablespacesInfo>& tablespaces_info() const {
        return tablespaces_info_;
    }

    void set_status(Status status) { status_ = std::move(status); }
    void set_comment(std::optional<std::string> text) { comment = std::move(text); }
    void set_start_lsn_value(nxdx::pure::page::Lsn lsn) { start_lsn_.lsn = lsn; }
    void set_start_lsn_timeline(std::uint64_t timeline) { start_lsn_.timeline = timeline; }
    void set_stop_lsn_value(nxdx::pure::page::Lsn lsn) { stop_lsn_.lsn = lsn; }
    void set_stop_lsn_timeline(std::uint64_t timeline) { stop_lsn_.timeline = timeline; }
    void increase_size(std::uint64_t bytes) { size_.value += bytes; }
    void set_compressed_size(Size size) { compressed_size = size; }
    void set_cluster_version(ClusterVersion version) { cluster_version_ = version; }
    void set_base_version(BaseVersion version) { base_version_ = version; }
    void set_checksum(Checksum checksum) { checksum_ = checksum; }
    // Appends one entry; a record without tablespace information gets a list of it alone.
    void add_tablespace_info(tablespaces::TablespaceInfo info);
    // Appends all entries in order; a record without tablespace information takes the
    // list as it is, an empty one included. Neither operation merges duplicates.
    void add_tablespaces_info(tablespaces::TablespacesInfo info);
    // Relocates the recorded tablespaces (`add_tablespaces_maps_internal`).
    [[nodiscard]] std::expected<void, tablespaces::Error> add_tablespaces_maps(
        std::span<const tablespaces::TablespaceMap> maps) {
        return tablespaces::add_tablespaces_maps_internal(tablespaces_info_, maps);
    }
    // Sets the final status and the end time; nothing else changes.
    void finish(Status status, DateTime end_time);

    friend bool operator==(const Backup&, const Backup&) = default;

    // Read and written directly by the catalog and the commands.
    std::optional<std::string> comment;
    std::optional<Size> compressed_size;
    Kind kind = Kind::full(CopyKind::Direct);
    std::optional<Identifier> parent;

private:
    friend Json to_json(const Backup& backup);
    friend Backup read_backup(const Json& json);

    Backup() = default;

    Identifier identifier_;
    Status status_ = Status::in_progress();
    Size size_;
    bool archived_ = false;
    bool stream_ = false;
    TimelineLsn start_lsn_;
    TimelineLsn stop_lsn_;
    DateTime start_time_{};
    std::optional<DateTime> end_time_;
    std::optional<tablespaces::TablespacesInfo> tablespaces_info_;
    ClusterVersion cluster_version_ = 0;
    BaseVersion base_version_ = BaseVersion::Undefined;
    std::optional<Checksum> checksum_;
};

// JSON forms of the value types, as "catalog.json" stores them:
//   status   "Done" | "InProgress" | "Cancelled" | "Changing" | {"Error": "text"}  ("Ok" reads as Done)
//   kind     {"Full": "Direct"} | {"Full": "Stream"} | {"Incremental": ...}
//   times    datetime_with_utc text
[[nodiscard]] Json to_json(const Status& status);
[[nodiscard]] Status read_status(const Json& json);
[[nodiscard]] Json to_json(const Kind& kind);
[[nodiscard]] Kind read_kind(const Json& json);
[[nodiscard]] CopyKind read_copy_kind(const Json& json);
[[nodiscard]] Json time_to_json(DateTime time);
[[nodiscard]] DateTime read_time(const Json& json);

// The record as an object of its seventeen fields, in declaration order: identifier,
// comment, status, size, compressed_size, archived, kind, stream, parent, start_lsn,
// stop_lsn, start_time, end_time, tablespaces_info, cluster_version, base_version,
// checksum. Reading takes the keys in any order, skips unknown ones, refuses a
// missing required one (comment, compressed_size, parent, tablespaces_info and
// checksum may be missing), and also accepts the array of the seventeen values.
[[nodiscard]] Json to_json(const Backup& backup);
[[nodiscard]] Backup read_backup(const Json& json);

}  // namespace dorvane::catalog::backup
