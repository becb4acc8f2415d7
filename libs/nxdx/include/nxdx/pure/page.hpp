// Log sequence numbers: positions in the server's write-ahead log.
//
// One value type for the four shapes the program meets: a page header's position,
// the text "16/B374D848", a 64-bit number, and the catalog's JSON object.
//
// Also the server's data-page geometry and the few page-header fields the program
// reads or writes, taken from raw page bytes (little-endian, no alignment assumed).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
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

// The fixed header at the start of every data page.
struct PageHeaderData {
    PageXLogRecPtr pd_lsn;
    std::uint16_t pd_checksum;
    std::uint16_t pd_flags;
    std::uint16_t pd_lower;
    std::uint16_t pd_upper;
    std::uint16_t pd_special;
    std::uint16_t pd_pagesize_version;
    std::uint32_t pd_prune_xid;
};
static_assert(sizeof(PageHeaderData) == 24);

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

// Data pages are 8192 bytes; a relation file is cut into segments of 131072 pages.
inline constexpr std::size_t PAGE_SIZE = 8192;
inline constexpr std::uint32_t RELSEG_SIZE = 131072;
// Page size 8192 OR layout version 4: the only size-and-version field accepted.
inline constexpr std::uint16_t PAGE_SIZE_VERSION = 8196;

inline constexpr std::size_t PD_CHECKSUM_OFFSET = offsetof(sys::generated::PageHeaderData, pd_checksum);
inline constexpr std::size_t PD_UPPER_OFFSET = offsetof(sys::generated::PageHeaderData, pd_upper);
inline constexpr std::size_t PD_PAGESIZE_VERSION_OFFSET =
    offsetof(sys::generated::PageHeaderData, pd_pagesize_version);

// The header of a page (at least 24 bytes), copied out of the bytes.
[[nodiscard]] inline sys::generated::PageHeaderData read_header(std::span<const std::byte> page) {
    sys::generated::PageHeaderData header{};
    std::memcpy(&header, page.data(), sizeof header);
    return header;
}

[[nodiscard]] inline Lsn page_lsn(std::span<const std::byte> page) { return Lsn::from_page(read_header(page).pd_lsn); }

[[nodiscard]] inline std::uint16_t page_checksum(std::span<const std::byte> page) {
    std::uint16_t value = 0;
    std::memcpy(&value, page.data() + PD_CHECKSUM_OFFSET, sizeof value);
    return value;
}

inline void set_page_checksum(std::span<std::byte> page, std::uint16_t checksum) {
    std::memcpy(page.data() + PD_CHECKSUM_OFFSET, &checksum, sizeof checksum);
}

// The flag bits a page header may carry; any other bit set means a damaged header.
inline constexpr std::uint16_t PD_VALID_FLAG_BITS = 0x0007;

// True when every byte of the page is zero: a page the server added to a relation and
// has not written yet, which is valid and carries no checksum.
[[nodiscard]] bool is_all_zero(std::span<const std::byte> page);

// The server's test of an initialised page's header: size-and-version 8196, no flag
// bits beyond PD_VALID_FLAG_BITS, pd_upper not 0 (an initialised page), and
// pd_lower <= pd_upper <= pd_special <= 8192 with pd_special a multiple of 8. An
// all-zero page fails it; callers test `is_all_zero` first.
[[nodiscard]] bool header_is_valid(const sys::generated::PageHeaderData& header);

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
