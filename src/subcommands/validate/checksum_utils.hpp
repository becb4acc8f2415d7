// The backup checksum: one 64-bit number over the contents of a backup directory.
//
// Every entry of the directory, the directory itself included, gives one XXH64 value
// (seed 0): a regular file the digest of its bytes, anything else (directories, links
// whatever they point to, special files) the digest of no bytes. The values are
// sorted and hashed again as little-endian 8-byte words. So the checksum depends only
// on file contents and the number of other entries, never on names, order, modes or
// times, nor on how many workers computed it. No skip rule applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common_errors.hpp"
#include "errors/error.hpp"
#include "progressbar.hpp"

namespace dorvane::subcommands::validate::checksum_utils {

// XXH64 of no input with seed 0: the value of every entry that is not a regular file.
inline constexpr std::uint64_t k_empty_digest = 0xEF46DB3751D8E999ULL;

// The checksum of `dir`, hashed on the workers of the current arena. Advances the bar
// by each file's length. Fails whole, with `WdError` for a listing error,
// `OpenFileError`, `ReadFile` or `MetadataError` with the file's path.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> dir_checksum(
    const std::filesystem::path& dir, const progressbar::MaybeProgressBar& progress);

// `dir_checksum` with a bar of `length` bytes shown while it runs, or with no bar.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> backup_checksum(
    const std::filesystem::path& dir, std::optional<std::uint64_t> length);

// The value of one regular file: the XXH64 digest of its bytes. Advances the bar by
// its length. `OpenFileError` or `ReadFile` with its path.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> file_digest(
    const std::filesystem::path& path, const progressbar::MaybeProgressBar& progress);

// The checksum of the entries' values, in any order (the vector is sorted in place).
[[nodiscard]] std::uint64_t combine_digests(std::vector<std::uint64_t>& digests);

// One read into `buffer`, issued again while it is interrupted by a signal.
[[nodiscard]] std::expected<std::size_t, errors::IoError> read_with_retry(int fd, std::span<std::byte> buffer);

}  // namespace dorvane::subcommands::validate::checksum_utils
