// Log sequence numbers: positions in the server's write-ahead log.
//
// One value type for the four shapes the program meets: a page header's position,
// the text "16/B374D848", a 64-bit number, and the catalog's JSON object.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"

namespace nxdx::sys::generated {

// The position stored in the first 8 bytes of a page header: the high half first.
struct PageXLogRecPtr {
    std::uint32_t xlogid;
    std::uint32_t xrecoff;
};

}  // namespace nxdx::sys::generated

namespace nxdx::pure::page {

enum class ParseLsnErrorKind { NotEnoughSegments, TooManySegments, InvalidFileId, InvalidByteOffset };
using ParseLsnError = ::errors::Error<ParseLsnErrorKind>;

struct Lsn {
    std::uint32_t file_id = 0;
    std::uint32_t byte_offset = 0;

    [[nodiscard]] static constexpr Lsn new_(std::uint32_t high, std::uint32_t low) { return Lsn{high, low}; }
    [[nodiscard]] static constexpr Lsn from_u64(std::uint64_t value) {
        return Lsn{static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value)};
    }
    [[nodiscard]] static constexpr Lsn from_page(sys::generated::PageXLogRecPtr ptr) {
        return Lsn{ptr.xlogid, ptr.xrecoff};
    }
    [[nodiscard]] constexpr std::uint64_t to_u64() const {
        return (static_cast<std::uint64_t>(file_id) << 32) | byte_offset;
    }

    // "16/B374D848": both halves in upper-case hexadecimal without leading zeros.
    [[nodiscard]] std::string to_string() const;
    // "Lsn { file_id: 22, byte_offset: 3010779208 }".
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] static std::expected<Lsn, ParseLsnError> parse(std::string_view text);

    friend constexpr bool operator==(const Lsn&, const Lsn&) = default;
    friend constexpr auto operator<=>(const Lsn& a, const Lsn& b) { return a.to_u64() <=> b.to_u64(); }
};

// JSON form, as stored in the catalog: {"file_id": high, "byte_offset": low}, members
// in that order. Reading also takes the members in either order, skips other members
// and accepts the array [file_id, byte_offset]; anything else throws
// std::invalid_argument ("missing field `file_id`", "invalid length 1, expected struct
// Lsn with 2 elements", "invalid type: ..., expected struct Lsn"). Each half must fit
// in 32 bits unsigned.
void to_json(nlohmann::json& json, const Lsn& lsn);
void to_json(nlohmann::ordered_json& json, const Lsn& lsn);
void from_json(const nlohmann::json& json, Lsn& lsn);
void from_json(const nlohmann::ordered_json& json, Lsn& lsn);

}  // namespace nxdx::pure::page
