// The backup checksum: one 64-bit number over the contents of a backup directory.
//
// Every entry of the directory, the directory itself included, gives one XXH64 value
// (seed 0): a regular file the digest of its bytes, a directory or a tablespace link
// directly inside "pg_tblspc" the digest of no bytes. The values are sorted and hashed
// again as little-endian 8-byte words. So the checksum depends only on file contents
// and the number of other entries, never on names, order, modes or times, nor on how
// many workers computed it. No skip rule applies.
//
// Nothing in the directory is followed or trusted (`fs_utils::open_backup_file`): any
// other link, a FIFO, a socket or a device, and the directory itself being a link,
// fail the checksum with `BackupEntryRefused` naming the entry.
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
// `BackupEntryRefused`, `OpenFileError`, `ReadFile` or `MetadataError` with the path.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> dir_checksum(
    const std::filesystem::path& dir, const progressbar::MaybeProgressBar& progress);

// `dir_checksum` of backup `identifier`, counted by a phase of `progress` of `length`
// bytes ("progress_checksum") that is finished when the checksum is done; without a
// length, no phase is shown.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> backup_checksum(
    const std::filesystem::path& dir, const progressbar::MaybeProgressBar& progress,
    std::optional<std::uint64_t> length, const std::string& identifier);

// The value of one regular file `path` below `dir`: the XXH64 digest of its bytes.
// Advances the bar by its length. `BackupEntryRefused`, `OpenFileError`, `ReadFile` or
// `MetadataError` with its path.
[[nodiscard]] std::expected<std::uint64_t, common_errors::Error> file_digest(
    const std::filesystem::path& dir, const std::filesystem::path& path, const progressbar::MaybeProgressBar& progress);

// The checksum of the entries' values, in any order (the vector is sorted in place).
[[nodiscard]] std::uint64_t combine_digests(std::vector<std::uint64_t>& digests);

// One read into `buffer`, issued again while it is interrupted by a signal.
[[nodiscard]] std::expected<std::size_t, errors::IoError> read_with_retry(int fd, std::span<std::byte> buffer);

}  // namespace dorvane::subcommands::validate::checksum_utils
