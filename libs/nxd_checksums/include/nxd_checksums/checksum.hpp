// The server's data-page checksum.
//
// 32 independent lanes of an FNV-1a-like mix run over the page read as 64 rows of 32
// little-endian words, then two rows of zeros; the XOR of the lanes is the raw value,
// and the stored 16-bit checksum mixes in the block number so that a page written at
// the wrong place fails too. Never 0: a stored 0 means "no checksum set".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nxdx/pure/page.hpp"

namespace nxd_checksums::checksum {

inline constexpr std::size_t N_SUMS = 32;
using Sums = std::array<std::uint32_t, N_SUMS>;
using PageBytes = std::span<const std::byte, nxdx::pure::page::PAGE_SIZE>;

// One round: each lane takes one word of the row.
void update_checksums(Sums& sums, std::span<const std::uint32_t, N_SUMS> words);

// The raw 32-bit value of a page, taken exactly as given (its checksum field included).
[[nodiscard]] std::uint32_t nxd_checksum_block(PageBytes page);

// The checksum the server stores for this page at this block number: the raw value of
// the page with its checksum field counted as zero, XOR the block number, mod 65535,
// plus 1. The page itself is not changed.
[[nodiscard]] std::uint16_t nxd_checksum_page(PageBytes page, std::uint32_t block_number);

// The checksums of two pages, each as `nxd_checksum_page` gives it, computed side by
// side: several times faster than one after the other where the lanes are vectors.
[[nodiscard]] std::array<std::uint16_t, 2> nxd_checksum_pages(PageBytes first, std::uint32_t first_block,
                                                              PageBytes second, std::uint32_t second_block);

}  // namespace nxd_checksums::checksum
