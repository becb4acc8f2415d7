/*
 * Turns the parts of a backup record into display text, bytes and JSON, reads them back, and fills
 * in the record itself. The record's JSON writer and reader at the end are built from the
 * functions for the smaller types, so a change to the form of one of those changes the stored
 * record too. The date-time and log position parsers report bad input through their return value,
 * while the JSON readers throw ReadError; read_time turns the first into the second. Display texts
 * for status and kind are looked up as localised messages, whereas the names stored in JSON are
 * fixed literals.
 */
#include "catalog/backup.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "catalog/date_time_fields.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::catalog::backup {

namespace {

namespace js = json_support;
using js::ReadError;
using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The index of a character is its digit value. Identifier::is_valid accepts exactly this set, so
// the two must change together.
constexpr std::string_view k_base36_digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// For text that does not have the expected shape; out_of_range below is for text that has it but
// names an offset other than zero or no valid instant.
std::string invalid_format(std::string_view text) { return fmt::format("Date-time \"{}\" is in invalid format", text); }

std::string out_of_range(std::string_view text) {
    return fmt::format("Date-time \"{}\" is out of range or timezone specified is not in UTC", text);
}

}  // namespace

bool Identifier::is_valid() const {
    if (text_.empty()) {
        return false;
    }
    // Upper case only: "1A" passes, "1a" does not. Separators and dots fail as well, so "..",
    // "A/B" and the like are refused.
    for (const char c : text_) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// Times within the same millisecond give the same identifier, so uniqueness is up to the caller.
// The count is cast to unsigned, so a time before 1970 wraps to a very large number instead of
// gaining a minus sign.
Identifier Base36Encoder::encode(DateTime time) {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    auto n = static_cast<std::uint64_t>(millis);
    // The lowest digit is written before the loop, so that zero still gives "0". The loop then
    // puts higher digits in front: 1295 gives "Z", n becomes 35, and a second "Z" makes "ZZ"; 1296
    // gives "100".
    std::string text(1, k_base36_digits[n % 36]);
    while (n > 35) {
        n /= 36;
        text.insert(text.begin(), k_base36_digits[n % 36]);
    }
    return Identifier(std::move(text));
}

std::string Status::to_string() const {
    switch (type_) {
        case Type::Done: return tolmen::Tolmen::tolmen("status_done");
        case Type::InProgress: return tolmen::Tolmen::tolmen("status_in_progress");
        case Type::Cancelled: return tolmen::Tolmen::tolmen("status_cancel");
        case Type::Error: return tolmen::Tolmen::tolmen("status_error");
        case Type::Changing: return tolmen::Tolmen::tolmen("status_changing");
    }
    // Reached only by a value outside the enum. The switch has no default, which lets a compiler
    // warn when a new status is not handled here.
    return {};
}

std::string Kind::to_string() const {
    const bool stream = copy_ == CopyKind::Stream;
    if (type_ == Type::Full) {
        return tolmen::Tolmen::tolmen(stream ? "kind_full_stream" : "kind_full");
    }
    return tolmen::Tolmen::tolmen(stream ? "kind_incremental_stream" : "kind_incremental");
}

// Below 1024 the count is printed whole, as in "1023B". From there on each division by 1024 moves
// one prefix up: 1048576 becomes 1024.0 with "Ki", then 1.0 with "Mi", shown as "1.00MiB".
std::string Size::to_string() const {
    static constexpr std::array<std::string_view, 8> prefixes{"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
    auto x = static_cast<double>(value);
    if (x < 1024.0) {
        return fmt::format("{:.0f}B", x);
    }
    std::size_t step = 0;
    x *= 1.0 / 1024.0;
    // The bound on step keeps the index inside the table. A 64-bit count stops at "Ei", as its
    // largest value is about 16 EiB.
    while (x >= 1024.0 && step + 1 < prefixes.size()) {
        x *= 1.0 / 1024.0;
        ++step;
    }
    return fmt::format("{:.2f}{}B", x, prefixes[step]);
}

namespace datetime_with_utc {

std::string serialize(DateTime time) {
    // Rounds down rather than towards zero, so the time of day is never negative. One nanosecond
    // before the epoch comes out as 1969-12-31 23:59:59.999999999.
    const auto day = std::chrono::floor<days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<nanoseconds> clock{time - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} +00:00", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::expected<DateTime, std::string> deserialize(std::string_view text) {
    // YYYY-MM-DD HH:MM:SS[.fraction] ±HH:MM
    const auto fields = date_time_fields::read(text, " ");
    if (!fields) {
        return std::unexpected(invalid_format(text));
    }
    // The length of "YYYY-MM-DD HH:MM:SS"; the fraction, if there is one, starts here.
    std::size_t pos = 19;
    std::int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // A tenth digit is refused, even a zero, since the result holds nanoseconds and
            // nothing is rounded or dropped silently.
            if (count == 9) {
                return std::unexpected(invalid_format(text));
            }
            fraction = fraction * 10 + (text[pos] - '0');
            ++pos;
            ++count;
        }
        // A point with no digit after it is refused; leaving out both point and digits means a
        // fraction of zero.
        if (count == 0) {
            return std::unexpected(invalid_format(text));
        }
        // Scales what was read to nanoseconds: ".5" gives 5 with one digit, and eight more factors
        // of ten make 500000000.
        for (; count < 9; ++count) {
            fraction *= 10;
        }
    }
    // Exactly seven characters must remain, a space and ±HH:MM. The length is tested first, so the
    // index accesses after it stay inside the text and trailing characters are refused.
    if (text.size() != pos + 7 || text[pos] != ' ' || (text[pos + 1] != '+' && text[pos + 1] != '-') ||
        text[pos + 4] != ':') {
        return std::unexpected(invalid_format(text));
    }
    const auto offset_hours = date_time_fields::digits(text, pos + 2, 2);
    const auto offset_minutes = date_time_fields::digits(text, pos + 5, 2);
    if (!offset_hours || !offset_minutes) {
        return std::unexpected(invalid_format(text));
    }
    // The sign is not looked at, so "-00:00" is accepted like "+00:00". Other offsets are refused
    // rather than converted to UTC.
    if (*offset_hours != 0 || *offset_minutes != 0) {
        return std::unexpected(out_of_range(text));
    }
    const auto time = date_time_fields::instant(*fields, fraction);
    if (!time) {
        return std::unexpected(out_of_range(text));
    }
    return *time;
}

}  // namespace datetime_with_utc

std::array<std::byte, 8> SqlLsn::to_sql() const {
    std::array<std::byte, 8> bytes{};
    const std::uint64_t value = lsn.to_u64();
    for (std::size_t i = 0; i < 8; ++i) {
        // Shifts by 56 for the first byte down to 0 for the last, which gives the same order on
        // every host. The value 0x0102 ends in the bytes 01 02, after six zeros.
        bytes[i] = static_cast<std::byte>(value >> (56 - 8 * i));
    }
    return bytes;
}

std::optional<SqlLsn> SqlLsn::from_sql(std::span<const std::byte> bytes) {
    // Bytes after the eighth are ignored, so a longer span is read by its first eight.
    if (bytes.size() < 8) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = (value << 8) | static_cast<std::uint64_t>(bytes[i]);
    }
    return SqlLsn{nxdx::pure::page::Lsn::from_u64(value)};
}

// Sets only what is known at the start; the rest, the `InProgress` status included, comes from the
// member initialisers in the class.
Backup Backup::start(Identifier identifier, DateTime start_time, Kind kind, bool archived, bool stream) {
    Backup backup;
    backup.identifier_ = std::move(identifier);
    backup.start_time_ = start_time;
    backup.kind = kind;
    backup.archived_ = archived;
    backup.stream_ = stream;
    return backup;
}

void Backup::add_tablespace_info(tablespaces::TablespaceInfo info) {
    if (!tablespaces_info_) {
        tablespaces_info_ = tablespaces::TablespacesInfo({std::move(info)});
        return;
    }
    tablespaces_info_->tablespaces_info_mut().push_back(std::move(info));
}

void Backup::add_tablespaces_info(tablespaces::TablespacesInfo info) {
    if (!tablespaces_info_) {
        tablespaces_info_ = std::move(info);
        return;
    }
    auto& list = tablespaces_info_->tablespaces_info_mut();
    // The list was passed by value, so its entries can be moved out without touching the caller's
    // copy.
    for (auto& entry : info.tablespaces_info_mut()) {
        list.push_back(std::move(entry));
    }
}

void Backup::finish(Status status, DateTime end_time) {
    status_ = std::move(status);
    end_time_ = end_time;
}

Json to_json(const Status& status) {
    switch (status.type()) {
        case Status::Type::Done: return Json("Done");
        case Status::Type::InProgress: return Json("InProgress");
        case Status::Type::Cancelled: return Json("Cancelled");
        case Status::Type::Changing: return Json("Changing");
        case Status::Type::Error: {
            // The one status that carries data, so it is stored as an object with the text under
            // its name, the form read_status looks for first.
            Json json = Json::object();
            json["Error"] = status.error_text();
            return json;
        }
    }
    return Json(nullptr);
}

Status read_status(const Json& json) {
    if (json.is_object() && json.size() == 1 && json.begin().key() == "Error") {
        return Status::error(js::read_string(json.begin().value()));
    }
    // Catches the bare name, which lacks the error text. Without this test it would be reported as
    // an unknown variant by a message that lists `Error` among the expected ones.
    if (json.is_string() && json.get<std::string>() == "Error") {
        throw ReadError("invalid type: unit variant, expected newtype variant");
    }
    const std::string name = js::read_unit_variant(json, "Status");
    // "Ok" is only read, not written: a record loaded with it is stored as "Done" the next time.
    if (name == "Ok" || name == "Done") {
        return Status::done();
    }
    if (name == "InProgress") {
        return Status::in_progress();
    }
    if (name == "Cancelled") {
        return Status::cancelled();
    }
    if (name == "Changing") {
        return Status::changing();
    }
    throw ReadError(fmt::format("unknown variant `{}`, expected one of `Ok`, `Done`, `InProgress`, `Cancelled`, `Changing`, `Error`",
                                name));
}

Json to_json(const Kind& kind) {
    Json json = Json::object();
    json[kind.is_full() ? "Full" : "Incremental"] = kind.copy_kind() == CopyKind::Direct ? "Direct" : "Stream";
    return json;
}

CopyKind read_copy_kind(const Json& json) {
    const std::string name = js::read_unit_variant(json, "CopyKind");
    if (name == "Direct") {
        return CopyKind::Direct;
    }
    if (name == "Stream") {
        return CopyKind::Stream;
    }
    throw ReadError(fmt::format("unknown variant `{}`, expected `Direct` or `Stream`", name));
}

Kind read_kind(const Json& json) {
    // Exactly one key is required, so the first entry taken below exists and is the only one.
    if (!json.is_object() || json.size() != 1) {
        throw ReadError(fmt::format("invalid type: {}, expected enum Kind", js::describe(json)));
    }
    const std::string& name = json.begin().key();
    if (name == "Full") {
        return Kind::full(read_copy_kind(json.begin().value()));
    }
    if (name == "Incremental") {
        return Kind::incremental(read_copy_kind(json.begin().value()));
    }
    throw ReadError(fmt::format("unknown variant `{}`, expected `Full` or `Incremental`", name));
}

Json time_to_json(DateTime time) { return Json(datetime_with_utc::serialize(time)); }

DateTime read_time(const Json& json) {
    auto time = datetime_with_utc::deserialize(js::read_string(json));
    if (!time) {
        throw ReadError(time.error());
    }
    return *time;
}

Json to_json(const Backup& backup) {
    // Generic because it serves both Size and Checksum, which share nothing but a `value` member.
    auto optional_u64 = [](const auto& value) { return value ? Json(value->value) : Json(nullptr); };
    Json json = Json::object();
    json["identifier"] = backup.identifier_.text();
    json["comment"] = backup.comment ? Json(*backup.comment) : Json(nullptr);
    json["status"] = to_json(backup.status_);
    json["size"] = backup.size_.value;
    json["compressed_size"] = optional_u64(backup.compressed_size);
    json["archived"] = backup.archived_;
    json["kind"] = to_json(backup.kind);
    json["stream"] = backup.stream_;
    json["parent"] = backup.parent ? Json(backup.parent->text()) : Json(nullptr);
    json["start_lsn"] = to_json(backup.start_lsn_);
    json["stop_lsn"] = to_json(backup.stop_lsn_);
    json["start_time"] = time_to_json(backup.start_time_);
    // An empty optional is written as null and its key is kept, so a record still in progress has
    // an "end_time" key. read_backup relies on that, as it requires this key.
    json["end_time"] = backup.end_time_ ? time_to_json(*backup.end_time_) : Json(nullptr);
    json["tablespaces_info"] = backup.tablespaces_info_ ? tablespaces::to_json(*backup.tablespaces_info_) : Json(nullptr);
    json["cluster_version"] = backup.cluster_version_;
    json["base_version"] = backward_compatibility::versions::base_version_to_json(backup.base_version_);
    json["checksum"] = optional_u64(backup.checksum_);
    return json;
}

Backup read_backup(const Json& json) {
    // The numbers passed to require and find below are positions in this list, so inserting or
    // moving a name means renumbering them and the list of required fields.
    const js::StructReader reader(json, "Backup",
                                  {"identifier", "comment", "status", "size", "compressed_size", "archived", "kind",
                                   "stream", "parent", "start_lsn", "stop_lsn", "start_time", "end_time",
                                   "tablespaces_info", "cluster_version", "base_version", "checksum"});
    // Required fields are checked in field order, so the first missing one is named.
    for (const std::size_t required : {0, 2, 3, 5, 6, 7, 9, 10, 11, 12, 14, 15}) {
        (void)reader.require(required);
    }
    Backup backup;
    backup.identifier_ = Identifier(js::read_string(reader.require(0)));
    backup.comment = js::read_optional(reader.find(1), js::read_string);
    backup.status_ = read_status(reader.require(2));
    backup.size_ = Size{js::read_u64(reader.require(3))};
    backup.compressed_size = js::read_optional(reader.find(4), [](const Json& v) { return Size{js::read_u64(v)}; });
    backup.archived_ = js::read_bool(reader.require(5));
    backup.kind = read_kind(reader.require(6));
    backup.stream_ = js::read_bool(reader.require(7));
    backup.parent = js::read_optional(reader.find(8), [](const Json& v) { return Identifier(js::read_string(v)); });
    backup.start_lsn_ = read_timeline_lsn(reader.require(9));
    backup.stop_lsn_ = read_timeline_lsn(reader.require(10));
    backup.start_time_ = read_time(reader.require(11));
    // Looked up as optional because the value may be null, although the loop above has already
    // insisted that the field is present. That loop is the only place where a missing end time is
    // refused.
    backup.end_time_ = js::read_optional(reader.find(12), read_time);
    backup.tablespaces_info_ = js::read_optional(reader.find(13), tablespaces::read_tablespaces_info);
    backup.cluster_version_ = js::read_u32(reader.require(14));
    backup.base_version_ = backward_compatibility::versions::read_base_version(reader.require(15));
    backup.checksum_ = js::read_optional(reader.find(16), [](const Json& v) { return Checksum{js::read_u64(v)}; });
    return backup;
}

}  // namespace dorvane::catalog::backup
