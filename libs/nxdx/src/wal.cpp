/*
 * Names WAL segments, keeps the process-wide segment size the names depend on, and produces
 * zero-filled segment files and tar headers. The size sits in one atomic, where 0 means not yet
 * learned; names made before then use the default, so a message has to go through set_wal_seg_size
 * before a name is computed for it. The overloads that lack a size or a time fetch the current one
 * and call the fuller version.
 */
#include "nxdx/pure/wal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "nxdx/pure/page.hpp"

namespace nxdx::pure::wal {

namespace {

namespace fs = std::filesystem;

// 0 while unset. Written once under the mutex; read without it.
std::atomic<std::uint64_t> g_seg_size{0};
std::mutex g_set_mutex;

// One page of zeros, written repeatedly, so filling a segment needs no buffer of its own.
constexpr std::array<std::byte, page::PAGE_SIZE> k_zero_block{};

// Writes `value` as zero-padded octal filling `field` but its last byte, which is NUL;
// a value too large for that is written in the GNU base-256 form instead.
void put_octal(std::span<std::byte> field, std::uint64_t value) {
    const std::size_t digits = field.size() - 1;
    // An octal digit holds three bits: a 12-byte field has 11 digits and so takes values below
    // 2^33 (8 GiB). The first test guards the shift, which is undefined from 64 on; a field that
    // wide in bits holds any value anyway.
    if (digits * 3 < 64 && value >= (1ULL << (digits * 3))) {
        std::fill(field.begin(), field.end(), std::byte{0});
        // Goes from the last byte towards the front, giving big-endian order, and stops before
        // byte 0, which is kept for the marker. 2^33 ends up as 02 00 00 00 00 in the last five
        // bytes.
        for (std::size_t i = field.size(); i-- > 1 && value != 0; value >>= 8) {
            field[i] = static_cast<std::byte>(value & 0xFFU);
        }
        field[0] = std::byte{0x80};
        return;
    }
    const std::string text = fmt::format("{:0{}o}", value, field.size() - 1);
    std::memcpy(field.data(), text.data(), field.size() - 1);
    field.back() = std::byte{0};
}

}  // namespace

std::expected<WalSegSize, WalError> WalSegSize::new_(std::uint64_t bytes) {
    // Being in range is not enough: 24 MiB has two bits set and is refused.
    if (bytes < MIN_WAL_SEG_SIZE || bytes > MAX_WAL_SEG_SIZE || !std::has_single_bit(bytes)) {
        return std::unexpected(WalError(WalErrorKind::InvalidWalSegSize,
                                        ::errors::Message::keyed("invalid_wal_seg_size", {{"size", std::to_string(bytes)}})));
    }
    return WalSegSize(bytes);
}

WalSegSize wal_seg_size() {
    // Loaded once, so the test and the use below see the same value even if another thread changes
    // it in between.
    const std::uint64_t bytes = g_seg_size.load(std::memory_order_acquire);
    if (bytes == 0) {
        return WalSegSize::default_();
    }
    // Cannot fail: the only non-zero value ever stored comes from a WalSegSize that was already
    // checked.
    return *WalSegSize::new_(bytes);
}

bool wal_seg_size_is_set() { return g_seg_size.load(std::memory_order_acquire) != 0; }

std::expected<void, WalError> set_wal_seg_size(std::span<const std::byte> message) {
    // Once the size is known, further messages cost one atomic load and no lock.
    if (message.size() < LONG_PAGE_HEADER_SIZE || wal_seg_size_is_set()) {
        return {};
    }
    // The message has to begin with a long page header: the four bytes at offset 32 are taken as
    // the size whatever they are.
    std::uint32_t stored = 0;
    std::memcpy(&stored, message.data() + SEG_SIZE_OFFSET, sizeof stored);
    const WalSegSize size = TRY(WalSegSize::new_(stored));
    std::lock_guard lock(g_set_mutex);
    // Tested again under the lock, since another thread may have stored a size after the first
    // test; the first one stored stays.
    if (g_seg_size.load(std::memory_order_relaxed) == 0) {
        g_seg_size.store(size.bytes(), std::memory_order_release);
    }
    return {};
}

void reset_wal_seg_size_for_tests() {
    std::lock_guard lock(g_set_mutex);
    g_seg_size.store(0, std::memory_order_release);
}

// With 16 MiB segments, timeline 1 and position 0x105000000 give segment 261, which is 1 * 256 +
// 5, so the name is "000000010000000100000005". Positions inside one segment share a name.
std::string wal_file_name(std::uint64_t timeline, std::uint64_t position, WalSegSize seg_size) {
    const std::uint64_t segment = position / seg_size.bytes();
    const std::uint64_t per_xlogid = seg_size.segments_per_xlogid();
    return fmt::format("{:08X}{:08X}{:08X}", timeline, segment / per_xlogid, segment % per_xlogid);
}

std::string wal_file_name(std::uint64_t timeline, std::uint64_t position) {
    return wal_file_name(timeline, position, wal_seg_size());
}

std::expected<::sys::Fd, SegmentFileError> create_empty_segment(const fs::path& path, WalSegSize seg_size) {
    // A new file: whatever stood at the name (an earlier segment, a link, another name
    // of a file elsewhere, a FIFO) is removed, never truncated or written through.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    auto fd = ::sys::open(path, flags, 0600);
    // O_EXCL makes an existing name fail with EEXIST; it is unlinked and the creation tried once
    // more. ENOENT from the unlink means that the name has gone meanwhile, which is just as good.
    // If the name reappears before the second try, that is reported as a Create failure.
    if (!fd && fd.error().code() == EEXIST) {
        if (auto removed = ::sys::unlink(path); !removed && removed.error().code() != ENOENT) {
            return std::unexpected(SegmentFileError{SegmentStep::Create, std::move(removed).error()});
        }
        fd = ::sys::open(path, flags, 0600);
    }
    if (!fd) {
        return std::unexpected(SegmentFileError{SegmentStep::Create, std::move(fd).error()});
    }
    if (auto filled = fill_empty_segment(fd->get(), path, seg_size); !filled) {
        return std::unexpected(std::move(filled).error());
    }
    return std::move(*fd);
}

std::expected<void, SegmentFileError> fill_empty_segment(int fd, const fs::path& path, WalSegSize seg_size) {
    // Divides without remainder, as each valid size is a multiple of 8192: 16 MiB makes 2048
    // blocks.
    const std::uint64_t blocks = seg_size.bytes() / page::PAGE_SIZE;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        auto written = ::sys::write_all(fd, k_zero_block, path);
        if (!written) {
            return std::unexpected(SegmentFileError{SegmentStep::Write, std::move(written).error()});
        }
    }
    // lseek returns the new position, so any result but 0 is a failure. Without this step the
    // caller's first write would land after the zeros.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::unexpected(SegmentFileError{SegmentStep::Seek, ::errors::IoError(errno, path)});
    }
    // The mode given to open() passed through the file-creation mask, and an existing
    // file kept its old mode: set it explicitly.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        return std::unexpected(SegmentFileError{SegmentStep::SetPermissions, ::errors::IoError(errno, path)});
    }
    return {};
}

std::expected<::sys::Fd, SegmentFileError> create_empty_segment(const fs::path& path) {
    return create_empty_segment(path, wal_seg_size());
}

TarHeader new_header_for_wal(std::uint64_t size, std::time_t mtime) {
    // Starts zeroed, so fields not set below, such as the name and the checksum, are NUL bytes.
    TarHeader header{};
    const std::span<std::byte> h(header);
    put_octal(h.subspan(100, 8), 0100600);                       // mode
    put_octal(h.subspan(124, 12), size);                         // size
    put_octal(h.subspan(136, 12), static_cast<std::uint64_t>(mtime));  // mtime
    header[156] = std::byte{'0'};                                // regular file
    // Seven characters and the literal's terminating NUL make up the eight bytes copied.
    std::memcpy(h.data() + 257, "ustar  ", 8);                   // GNU magic and version
    return header;
}

TarHeader new_header_for_wal(std::uint64_t size) { return new_header_for_wal(size, std::time(nullptr)); }

}  // namespace nxdx::pure::wal
