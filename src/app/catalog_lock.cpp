/*
 * Turns a directory's path into a socket name and holds that name as a lock between processes.
 * lock_name hashes the path by streaming its bytes through SipHasher, and try_acquire binds a
 * socket to the name; bind both tests and takes it in one step. Processes exclude one another only
 * when they compute the same name, so a change to the hash, the prefix or the address length would
 * let programs built before and after it hold one directory together.
 */
#include "app/catalog_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace dorvane::app::catalog_lock {

namespace {

// `b` must be 1 to 63, since a shift by 64 is undefined. For example, rotl(0x8000000000000001, 1)
// is 3.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t block) {
    v3_ ^= block;
    for (int i = 0; i < C; ++i) {
        sip_round(v0_, v1_, v2_, v3_);
    }
    v0_ ^= block;
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) {
    for (const char c : bytes) {
        // Without the unsigned char cast a byte from 0x80 up could sign-extend and overwrite the
        // higher bytes. The first byte lands lowest: "ab" gives 0x6261.
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_len_);
        ++tail_len_;
        ++length_;
        // Emptying the tail at eight bytes keeps the shift above below 64, and makes "ab" then "c"
        // hash the same as "abc".
        if (tail_len_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
}

template <int C, int D>
void SipHasher<C, D>::write_u64_le(std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    write(std::string_view(bytes, 8));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The tail holds at most seven bytes, which leaves the top byte for the length modulo 256:
    // after 300 bytes it is 44, above four pending bytes.
    const std::uint64_t last = ((length_ & 0xFF) << 56) | tail_;
    v3 ^= last;
    for (int i = 0; i < C; ++i) {
        sip_round(v0, v1, v2, v3);
    }
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < D; ++i) {
        sip_round(v0, v1, v2, v3);
    }
    return v0 ^ v1 ^ v2 ^ v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

// For "/srv/./db" this feeds "srv" and "db", then the count 5, just as for "/srv/db". Leading,
// doubled and trailing separators make empty runs, which feed nothing.
std::uint64_t path_hash(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    SipHasher13 hasher(0, 0);
    std::uint64_t hashed = 0;
    std::size_t start = 0;
    auto feed = [&](std::size_t from, std::size_t to) {
        hasher.write(std::string_view(bytes).substr(from, to - from));
        hashed += to - from;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '/') {
            continue;
        }
        if (i > start) {
            feed(start, i);
        }
        start = i + 1;
        // A "." component adds nothing to the path, so it is left out of the hash.
        const std::string_view tail = std::string_view(bytes).substr(start);
        if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tail[1] == '/')) {
            start += 1;
        }
    }
    if (start < bytes.size()) {
        feed(start, bytes.size());
    }
    hasher.write_u64_le(hashed);
    return hasher.finish();
}

std::string lock_name(const std::filesystem::path& canonical_path) {
    return "tmp/." + std::to_string(path_hash(canonical_path));
}

std::expected<std::optional<CatalogLock>, ::errors::IoError> CatalogLock::try_acquire(const std::string& name) {
    // Close-on-exec matters here: a descriptor inherited by an executed program would keep the
    // name bound after this process exits.
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return std::unexpected(::errors::IoError::from_errno());
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte is the leading zero. Names from lock_name have at most 5 + 20 = 25
    // characters.
    if (name.size() + 1 > sizeof(address.sun_path)) {
        return std::unexpected(::errors::IoError(ENAMETOOLONG));
    }
    // An abstract address: a zero byte, then the name, with no terminator.
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length is part of an abstract name, so passing sizeof(address) would bind a different,
    // zero-padded name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno == EADDRINUSE) {
            return std::optional<CatalogLock>();
        }
        return std::unexpected(::errors::IoError::from_errno());
    }
    return std::optional<CatalogLock>(CatalogLock(std::move(fd)));
}

}  // namespace dorvane::app::catalog_lock
