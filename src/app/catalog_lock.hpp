// The one-process-per-catalog lock.
//
// A process holds the lock of a backups directory while it has bound the
// abstract-namespace Unix socket named "tmp/." followed by the decimal SipHash-1-3
// (keys 0) of the directory's canonical path. Nothing is made in the file system,
// and the kernel frees the name when the holder exits, however it exits. Every
// form of one directory's path canonicalises to the same text, so all of them meet
// on the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "sys/sys.hpp"

namespace dorvane::app::catalog_lock {

// Streaming SipHash-c-d with 64-bit output; the total length counts every byte written.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
public:
    SipHasher(std::uint64_t k0, std::uint64_t k1);
    void write(std::string_view bytes);
    void write_u64_le(std::uint64_t value);
    [[nodiscard]] std::uint64_t finish() const;

private:
    void compress(std::uint64_t block);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;     // pending bytes, little-endian
    std::size_t tail_len_ = 0;   // 0..7
    std::uint64_t length_ = 0;   // bytes written so far
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// The hash of a path: each run of bytes between "/" separators is written as it is,
// a "." component right after a separator is skipped, and the number of bytes so
// written follows as a 64-bit little-endian integer.
[[nodiscard]] std::uint64_t path_hash(const std::filesystem::path& path);

// "tmp/." followed by the decimal path hash.
[[nodiscard]] std::string lock_name(const std::filesystem::path& canonical_path);

// A bound lock socket; the lock is held until this value is released.
class CatalogLock {
public:
    // The held lock; none when another process holds it; an error when the socket
    // cannot be made or bound for any other reason.
    [[nodiscard]] static std::expected<std::optional<CatalogLock>, ::errors::IoError> try_acquire(
        const std::string& name);

private:
    explicit CatalogLock(sys::Fd fd) : fd_(std::move(fd)) {}
    sys::Fd fd_;
};

}  // namespace dorvane::app::catalog_lock
