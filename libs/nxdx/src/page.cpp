/*
 * Checks raw pages and converts log positions between text, JSON and their two 32-bit halves. The
 * text form is two hexadecimal numbers around a slash; the JSON form is an object or a two-element
 * array of integers. Bad text comes back as a ParseLsnError, while bad JSON throws
 * std::invalid_argument, because the library's conversion hooks have no return value to carry an
 * error. The page checks stand alone and change nothing.
 */
#include "nxdx/pure/page.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nxdx/pure/json_value.hpp"

namespace nxdx::pure::page {

namespace {

// Reads one half: optional '+', at least one hexadecimal digit, at most 32 bits.
std::expected<std::uint32_t, std::string> parse_half(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    std::string_view digits = text;
    // Only one sign is skipped: "++1" fails at the second plus, and a minus fails as an invalid
    // digit.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) {
            return std::unexpected("invalid digit found in string");
        }
    }
    // 64 bits wide, so that one more digit on top of a full 32-bit value still fits and the excess
    // can be seen.
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::unexpected("invalid digit found in string");
        }
        value = value * 16 + digit;
        // An invalid digit takes precedence over overflow: "1FFFFFFFF" is too large, but
        // "1FFFFFFFFG" is reported as an invalid digit. Leading zeros never overflow, however many
        // there are.
        if (value > 0xFFFFFFFFULL) {
            overflow = true;
            value = 0x100000000ULL;  // stays above the limit; keep checking digits
        }
    }
    if (overflow) {
        return std::unexpected("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// An empty span counts as all zero.
bool is_all_zero(std::span<const std::byte> page) {
    // A written page has a non-zero word in its header, so the loop usually ends at once.
    std::size_t i = 0;
    // Takes eight bytes at a time; the copy into word avoids any demand on the alignment of the
    // page.
    for (; i + sizeof(std::uint64_t) <= page.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, page.data() + i, sizeof word);
        if (word != 0) {
            return false;
        }
    }
    // The last bytes, at most seven, when the size is no multiple of eight.
    for (; i < page.size(); ++i) {
        if (page[i] != std::byte{0}) {
            return false;
        }
    }
    return true;
}

// The chained comparisons keep lower <= upper <= special <= page size, so the areas they bound
// neither overlap nor run past the page. An all-zero header would satisfy that chain, and is
// refused by the test for a non-zero pd_upper.
bool header_is_valid(const sys::generated::PageHeaderData& header) {
    constexpr std::uint16_t k_max_align = 8;
    return header.pd_pagesize_version == PAGE_SIZE_VERSION && (header.pd_flags & ~PD_VALID_FLAG_BITS) == 0 &&
           header.pd_upper != 0 && header.pd_lower <= header.pd_upper && header.pd_upper <= header.pd_special &&
           header.pd_special <= PAGE_SIZE && header.pd_special % k_max_align == 0;
}

// The halves are not zero-padded: file id 1 with offset 42 gives "1/2A", which parse reads back to
// the same value.
std::string Lsn::to_string() const { return fmt::format("{:X}/{:X}", file_id, byte_offset); }

std::string Lsn::debug() const { return fmt::format("Lsn {{ file_id: {}, byte_offset: {} }}", file_id, byte_offset); }

// Splits at every slash before looking at digits, so a wrong number of parts is reported first:
// "x/1/2" is TooManySegments, not InvalidFileId. Empty parts are kept, so "1/" has two parts and
// fails as InvalidByteOffset.
std::expected<Lsn, ParseLsnError> Lsn::parse(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    using K = ParseLsnErrorKind;
    using ::errors::Message;
    if (pieces.size() < 2) {
        return std::unexpected(ParseLsnError(
            K::NotEnoughSegments,
            Message::text("Not enough LSN segments: must be exactly two numbers separated by '/'")));
    }
    if (pieces.size() > 2) {
        return std::unexpected(ParseLsnError(
            K::TooManySegments, Message::text("Too many LSN segments: must be exactly two numbers separated by '/'")));
    }
    auto high = parse_half(pieces[0]);
    if (!high) {
        // The reason goes into the message text and is also attached as the cause.
        return std::unexpected(ParseLsnError(K::InvalidFileId, Message::text("Cannot parse file id: " + high.error()),
                                             ::errors::share(::errors::TextError(high.error()))));
    }
    auto low = parse_half(pieces[1]);
    if (!low) {
        return std::unexpected(ParseLsnError(K::InvalidByteOffset,
                                             Message::text("Cannot parse byte offset: " + low.error()),
                                             ::errors::share(::errors::TextError(low.error()))));
    }
    return Lsn{*high, *low};
}

namespace {

template <class Json>
std::uint32_t read_half(const Json& json) {
    // The JSON type is tested before the range, so 1.0 is refused although its value would fit.
    // 4294967295 is the largest number accepted; an unsigned number beyond the signed 64-bit range
    // turns negative in the first conversion and is refused there.
    if ((json.is_number_unsigned() || json.is_number_integer()) && json.template get<std::int64_t>() >= 0 &&
        json.template get<std::uint64_t>() <= 0xFFFFFFFFULL) {
        return static_cast<std::uint32_t>(json.template get<std::uint64_t>());
    }
    throw std::invalid_argument(fmt::format("invalid value: {}, expected u32", json_value::describe(json)));
}

template <class Json>
void write_lsn(Json& json, const Lsn& lsn) {
    // Replaces whatever the value held, so no earlier members remain beside the two fields.
    json = Json::object();
    json["file_id"] = lsn.file_id;
    json["byte_offset"] = lsn.byte_offset;
}

// In an array the file id comes first. Object members other than the two named ones are ignored.
// The target is assigned only once both halves are read, so it keeps its old value when this
// throws.
template <class Json>
void read_lsn(const Json& json, Lsn& lsn) {
    if (json.is_array()) {
        if (json.size() != 2) {
            throw std::invalid_argument(fmt::format("invalid length {}, expected struct Lsn with 2 elements", json.size()));
        }
        lsn = Lsn{read_half(json[0]), read_half(json[1])};
        return;
    }
    if (!json.is_object()) {
        throw std::invalid_argument(fmt::format("invalid type: {}, expected struct Lsn", json_value::describe(json)));
    }
    const auto file_id = json.find("file_id");
    if (file_id == json.end()) {
        throw std::invalid_argument("missing field `file_id`");
    }
    const auto byte_offset = json.find("byte_offset");
    if (byte_offset == json.end()) {
        throw std::invalid_argument("missing field `byte_offset`");
    }
    lsn = Lsn{read_half(*file_id), read_half(*byte_offset)};
}

}  // namespace

// The library finds these four functions by argument-dependent lookup, so they must stay in the
// namespace of Lsn.
void to_json(nlohmann::json& json, const Lsn& lsn) { write_lsn(json, lsn); }
void to_json(nlohmann::ordered_json& json, const Lsn& lsn) { write_lsn(json, lsn); }
void from_json(const nlohmann::json& json, Lsn& lsn) { read_lsn(json, lsn); }
void from_json(const nlohmann::ordered_json& json, Lsn& lsn) { read_lsn(json, lsn); }

}  // namespace nxdx::pure::page
