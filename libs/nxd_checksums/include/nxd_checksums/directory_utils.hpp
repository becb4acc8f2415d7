// Checking one page's checksum, and the files of a data directory that carry none.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "errors/error.hpp"
#include "nxd_checksums/checksum_file.hpp"

namespace nxd_checksums::directory_utils {

enum class ErrorKind { BlockVersionMismatch, MismatchBlockChecksum, NewPage, ChecksumFileError };
// `MismatchBlockChecksum` carries the arguments `calculated` and `contains` (8
// upper-case hexadecimal digits, for its message) and `new_checksum` and
// `old_checksum` (the same values as numbers).
using Error = ::errors::Error<ErrorKind>;

// Verifies a page's stored checksum, or fills in the computed one when none is stored.
// Tested in this order:
//   - size-and-version field not 8196 (an all-zero page too): `BlockVersionMismatch`;
//   - upper free-space pointer 0, a page never initialised: `NewPage`;
//   - stored checksum 0: success, and the computed checksum is written into the page
//     (into the file) when the page is writable; a read-only page is left as it is;
//   - stored checksum equal to the computed one: success;
//   - otherwise `MismatchBlockChecksum`.
// Nothing is written on a failure.
[[nodiscard]] std::expected<void, Error> checksum_block(checksum_file::ChecksummablePage& page,
                                                        std::uint32_t block_number);

// Wraps an error of the segment file as `ChecksumFileError`.
[[nodiscard]] Error checksum_file_error(checksum_file::Error error);

// True when the entry's file name is one of the files without page checksums:
// "pg_control", "PG_VERSION", "NXD_VERSION", "nxd-cdc.map", "pg_filenode.map",
// "pg_internal.init", "nxd-cdc.map.temp". Whole name, case-sensitive; the kind of the
// entry is not looked at.
[[nodiscard]] bool is_skip_file(const std::filesystem::path& entry);

}  // namespace nxd_checksums::directory_utils
