// Write-ahead-log segments: their size, their file names, the all-zero segment file a
// streamed segment is written into, and the tar header of a WAL archive entry.
//
// The segment size divides log positions into segment numbers, so a value that comes
// from outside (a WAL page header, a server setting) is used only when it is one the
// server can have: a power of two from 1 MiB to 1 GiB. `WalSegSize` can hold no other
// value, so no name is ever computed from a zero or a size that does not divide 4 GiB.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "errors/error.hpp"
#include "sys/sys.hpp"

namespace nxdx::pure::wal {

inline constexpr std::uint64_t DEFAULT_WAL_SEG_SIZE = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t MIN_WAL_SEG_SIZE = 1ULL * 1024 * 1024;
inline constexpr std::uint64_t MAX_WAL_SEG_SIZE = 1ULL * 1024 * 1024 * 1024;
// A WAL page header that begins a segment (the long header) is 40 bytes; the segment
// size is the 32-bit little-endian field at offset 32.
inline constexpr std::size_t LONG_PAGE_HEADER_SIZE = 40;
inline constexpr std::size_t SEG_SIZE_OFFSET = 32;

enum class WalErrorKind { InvalidWalSegSize };
using WalError = ::errors::Error<WalErrorKind>;

// A checked segment size.
class WalSegSize {
public:
    // Fails with `InvalidWalSegSize` {size} (key "invalid_wal_seg_size") unless `bytes`
    // is a power of two from 1 MiB to 1 GiB.
    [[nodiscard]] static std::expected<WalSegSize, WalError> new_(std::uint64_t bytes);
    [[nodiscard]] static constexpr WalSegSize default_() { return WalSegSize(DEFAULT_WAL_SEG_SIZE); }

    [[nodiscard]] constexpr std::uint64_t bytes() const { return bytes_; }
    // Segments in 4 GiB of WAL: 256 for 16 MiB segments.
    [[nodiscard]] constexpr std::uint64_t segments_per_xlogid() const { return (1ULL << 32) / bytes_; }

    friend constexpr bool operator==(WalSegSize, WalSegSize) = default;

private:
    explicit constexpr WalSegSize(std::uint64_t bytes) : bytes_(bytes) {}
    std::uint64_t bytes_;
};

// The process-wide segment size: unset until the first WAL data message that begins a
// segment is seen, then fixed for the life of the process. 16 MiB while unset.
[[nodiscard]] WalSegSize wal_seg_size();
// True once a segment size was learned.
[[nodiscard]] bool wal_seg_size_is_set();
// Learns the segment size from the bytes of a WAL data message. Does nothing when the
// size is already set or the message is shorter than 40 bytes. A size field that is no
// valid segment size fails with `InvalidWalSegSize` and leaves the size unset.
[[nodiscard]] std::expected<void, WalError> set_wal_seg_size(std::span<const std::byte> message);
// Forgets the learned size. For tests only.
void reset_wal_seg_size_for_tests();

// The file name of the segment holding `position`: timeline, segment number divided by
// the segments per 4 GiB, and the remainder, each as at least 8 upper-case hexadecimal
// digits ("000000010000000000000003").
[[nodiscard]] std::string wal_file_name(std::uint64_t timeline, std::uint64_t position, WalSegSize seg_size);
// The same with the process-wide segment size.
[[nodiscard]] std::string wal_file_name(std::uint64_t timeline, std::uint64_t position);

// The step of `create_empty_segment` that failed, so that callers can report it with
// their own error kinds (create, write, seek, permission).
enum class SegmentStep { Create, Write, Seek, SetPermissions };
struct SegmentFileError {
    SegmentStep step;
    ::errors::IoError io;
};

// Creates (or truncates) the file at `path`, fills it with `seg_size` zero bytes in
// 8192-byte blocks, moves the position back to 0 and sets its mode to 0600 whatever the
// file-creation mask. Returns the open, writable file positioned at its start; it is not
// synced. On failure the file stays as far as it got.
[[nodiscard]] std::expected<::sys::Fd, SegmentFileError> create_empty_segment(const std::filesystem::path& path,
                                                                            WalSegSize seg_size);
[[nodiscard]] std::expected<::sys::Fd, SegmentFileError> create_empty_segment(const std::filesystem::path& path);
// Fills the new, empty file `fd` (named `path` in errors) as `create_empty_segment`
// does, from its creation on.
[[nodiscard]] std::expected<void, SegmentFileError> fill_empty_segment(int fd, const std::filesystem::path& path,
                                                                      WalSegSize seg_size);

// A 512-byte tar header in the GNU format for one WAL archive entry: size, mode 0100600,
// modification time, type regular file, GNU magic; no path and no checksum, which the
// archive writer sets when it appends the entry.
using TarHeader = std::array<std::byte, 512>;
[[nodiscard]] TarHeader new_header_for_wal(std::uint64_t size, std::time_t mtime);
// The same with the current time.
[[nodiscard]] TarHeader new_header_for_wal(std::uint64_t size);

}  // namespace nxdx::pure::wal
