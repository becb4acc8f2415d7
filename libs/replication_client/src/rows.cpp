/*
 * Reads the text cells of a libpq result row and builds the typed structs that answer replication
 * commands. Row::get finds a cell and checks it, Row::required also refuses null, and each
 * try_from_row pulls its columns through these two. Numbers go through std::from_chars and must
 * use up the whole text. The first column that fails ends the conversion, so a caller gets either
 * a filled struct or an error. Cell text stays a view into the result until a struct copies it
 * into its own strings.
 */
#include "replication_client/rows.hpp"

#include <charconv>
#include <string>

#include "errors/chain.hpp"
#include "errors/try.hpp"

namespace pglink::replication_client {

namespace {

// Walks the text one character at a time: the lead byte tells how many continuation bytes must
// follow, and the index then jumps past all of them. Empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c < 0x80) {
            // The lead bytes 0xC0 and 0xC1 are refused because they could only encode ASCII in two
            // bytes, and those above 0xF4 because they would pass U+10FFFF. A stray continuation
            // byte such as 0x80 matches no branch.
            extra = 0;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // A character cut off at the end must be caught before the loop reads its bytes. With size
        // 3 and a three-byte lead at index 1, 1 + 2 >= 3 fails here.
        if (extra > 0 && i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

Error unexpected() { return Error(ErrorKind::UnexpectedServerResponse); }

Error parse_int_error(std::string_view text) {
    const char* why = text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    return Error(ErrorKind::ParseInt, {}, {}, ::errors::share(::errors::TextError(why)));
}

// A decimal number, the whole text; a sign only where `T` is signed.
template <class T>
std::expected<T, Error> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars accepts a minus sign for signed types but never a plus, so the plus is taken
    // off by hand.
    if constexpr (std::is_signed_v<T>) {
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
    }
    T value{};
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Comparing end with the end of the text refuses trailing characters: "12x" parses as 12 but
    // stops one short.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        if (ec == std::errc::result_out_of_range) {
            return std::unexpected(Error(ErrorKind::ParseInt, {}, {},
                                         ::errors::share(::errors::TextError("number too large to fit in target type"))));
        }
        // The original text is passed, not the digits, so a lone "+" is reported as an invalid
        // digit and not as an empty string.
        return std::unexpected(parse_int_error(text));
    }
    return value;
}

std::optional<std::string> owned(std::optional<std::string_view> value) {
    return value.has_value() ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

}  // namespace

// The outer expected carries failure and the inner optional carries SQL null. The returned view
// points into the result's memory, so it must not outlive that result.
std::expected<std::optional<std::string_view>, Error> Row::get(std::string_view column) const {
    // PQfnumber needs a terminated C string, which a string_view does not promise. It returns -1
    // for an unknown column.
    const int index = PQfnumber(result_.get(), std::string(column).c_str());
    if (index < 0 || row_ >= PQntuples(result_.get())) {
        return std::unexpected(unexpected());
    }
    // PQgetvalue gives an empty string for null, so only this test keeps null and empty text
    // apart.
    if (PQgetisnull(result_.get(), row_, index) != 0) {
        return std::optional<std::string_view>();
    }
    const std::string_view text(PQgetvalue(result_.get(), row_, index),
                                static_cast<std::size_t>(PQgetlength(result_.get(), row_, index)));
    if (!valid_utf8(text)) {
        return std::unexpected(unexpected());
    }
    return std::optional<std::string_view>(text);
}

std::expected<std::string_view, Error> Row::required(std::string_view column) const {
    auto value = get(column);
    if (!value.has_value()) {
        return std::unexpected(std::move(value).error());
    }
    if (!value->has_value()) {
        return std::unexpected(unexpected());
    }
    return **value;
}

// A null dbname becomes an empty optional, but a result without that column is still an error.
std::expected<SystemInformation, Error> SystemInformation::try_from_row(const Row& row) {
    SystemInformation info;
    info.systemid = std::string(TRY(row.required("systemid")));
    info.timeline = TRY(parse_decimal<std::uint64_t>(TRY(row.required("timeline"))));
    info.xlogpos = std::string(TRY(row.required("xlogpos")));
    info.dbname = owned(TRY(row.get("dbname")));
    return info;
}

std::expected<TimelineHistory, Error> TimelineHistory::try_from_row(const Row& row) {
    const std::string_view filename = TRY(row.required("filename"));
    constexpr std::string_view k_suffix = ".history";
    // The suffix is 8 characters long, and the part before it is the timeline in hexadecimal:
    // "00000002.history" gives 2, "0000000A.history" gives 10. A bare ".history" passes here and
    // fails below on the empty number.
    if (filename.size() < 8 || !filename.ends_with(k_suffix)) {
        return std::unexpected(unexpected());
    }
    const std::string_view hex = filename.substr(0, filename.size() - k_suffix.size());
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
    if (hex.empty() || ec != std::errc{} || end != hex.data() + hex.size()) {
        return std::unexpected(parse_int_error(hex));
    }
    TimelineHistory history;
    history.id = id;
    history.content = std::string(TRY(row.required("content")));
    return history;
}

std::expected<ReplicationSlotInfo, Error> ReplicationSlotInfo::try_from_row(const Row& row) {
    ReplicationSlotInfo info;
    info.slot_name = std::string(TRY(row.required("slot_name")));
    info.consistent_point = std::string(TRY(row.required("consistent_point")));
    info.snapshot_name = owned(TRY(row.get("snapshot_name")));
    info.output_plugin = owned(TRY(row.get("output_plugin")));
    return info;
}

std::expected<BaseBackupInfo, Error> BaseBackupInfo::try_from_row(const Row& row) {
    BaseBackupInfo info;
    info.wal = std::string(TRY(row.required("recptr")));
    // A timeline that is not a number is reported as an unexpected response, not as the ParseInt
    // error the other conversions pass on.
    const auto timeline = parse_decimal<std::uint64_t>(TRY(row.required("tli")));
    if (!timeline.has_value()) {
        return std::unexpected(unexpected());
    }
    info.timeline_id = *timeline;
    return info;
}

// Each of the three columns must exist but may be null, which leaves its field at the default.
std::expected<TablespaceInfo, Error> TablespaceInfo::try_from_row(const Row& row) {
    TablespaceInfo info;
    if (const auto oid = TRY(row.get("spcoid")); oid.has_value()) {
        info.tablespace_location_id = TRY(parse_decimal<std::uint64_t>(*oid));
    }
    if (const auto size = TRY(row.get("size")); size.has_value()) {
        info.size = TRY(parse_decimal<std::int64_t>(*size));
    }
    if (const auto location = TRY(row.get("spclocation")); location.has_value()) {
        info.tablespace_location = std::filesystem::path(std::string(*location));
    }
    return info;
}

}  // namespace pglink::replication_client
