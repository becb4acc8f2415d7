// CRC-32C (Castagnoli): the checksum the server keeps over its control file.
//
// The standard form: reflected polynomial 0x82F63B78, initial value all ones, final
// exclusive-or with all ones; "123456789" gives 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nxdx::pure::crc32c {

[[nodiscard]] std::uint32_t crc32c(std::span<const std::byte> data);

}  // namespace nxdx::pure::crc32c
