/*
 * Computes the CRC-32C checksum one byte at a time, using a 256-entry table built at compile time.
 */
#include "nxdx/pure/crc32c.hpp"

#include <array>

namespace nxdx::pure::crc32c {

namespace {

constexpr std::uint32_t k_polynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            // In the reflected form the lowest bit leaves first, so the register shifts right.
            // Entry i is what eight such steps make of the byte i.
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ k_polynomial : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> k_table = make_table();

}  // namespace

std::uint32_t crc32c(std::span<const std::byte> data) {
    // Starting from all ones makes leading zero bytes count. With no input this and the final
    // inversion cancel out, giving 0.
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const std::byte b : data) {
        crc = k_table[(crc ^ static_cast<std::uint32_t>(b)) & 0xFFU] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
}

}  // namespace nxdx::pure::crc32c
