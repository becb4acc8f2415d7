#include "nxd_checksums/checksum.hpp"

#include <cstring>

namespace nxd_checksums::checksum {

namespace {

constexpr std::uint32_t k_fnv_prime = 16777619;

// The lanes' starting values: the server's table, so that checksums agree bit for bit.
constexpr Sums k_base_offsets = {
    0x5B1F36E9, 0xB8525960, 0x02AB50AA, 0x1DE66D2A, 0x79FF467A, 0x9BB9F8A3, 0x217E7CD2, 0x83E13D2C,
    0xF8D4474F, 0xE39EB970, 0x42C6AE16, 0x993216FA, 0x7B093B5D, 0x98DAFF3C, 0xF718902A, 0x0B1C9CDB,
    0xE58F764B, 0x187636BC, 0x5D7B3BB1, 0xE73DE7DE, 0x92BEC979, 0xCCA6C0B2, 0x304A0979, 0x85AA43D4,
    0x783125BB, 0x6CA8EAA2, 0xE407EAC6, 0x4B5CFC3E, 0x9FBF8C76, 0x15CA20BE, 0xF2CA9FD3, 0x959BD756,
};

constexpr std::size_t k_rows = nxdx::pure::page::PAGE_SIZE / (sizeof(std::uint32_t) * N_SUMS);

inline void mix(std::uint32_t& sum, std::uint32_t value) {
    const std::uint32_t t = sum ^ value;
    sum = (t * k_fnv_prime) ^ (t >> 17);
}

// The raw values of `N` pages; with `zero_checksum` each page's checksum field (the low
// half of word 2 on a little-endian host) is read as zero. Pages side by side: each
// page's lanes wait on their own multiplies row after row, and the other pages' fill
// those waits. Inlined into the builds below.
template <std::size_t N>
[[gnu::always_inline]] inline std::array<std::uint32_t, N> block_values_of(const std::array<PageBytes, N>& pages,
                                                                           bool zero_checksum) {
    std::array<Sums, N> sums;
    sums.fill(k_base_offsets);
    std::array<std::array<std::uint32_t, N_SUMS>, N> rows{};
    for (std::size_t i = 0; i < k_rows; ++i) {
        for (std::size_t p = 0; p < N; ++p) {
            std::memcpy(rows[p].data(), pages[p].data() + i * sizeof rows[p], sizeof rows[p]);
            if (i == 0 && zero_checksum) {
                rows[p][nxdx::pure::page::PD_CHECKSUM_OFFSET / 4] &= 0xFFFF0000U;
            }
        }
        for (std::size_t j = 0; j < N_SUMS; ++j) {
            for (std::size_t p = 0; p < N; ++p) {
                mix(sums[p][j], rows[p][j]);
            }
        }
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t j = 0; j < N_SUMS; ++j) {
            for (std::size_t p = 0; p < N; ++p) {
                mix(sums[p][j], 0);
            }
        }
    }
    std::array<std::uint32_t, N> result{};
    for (std::size_t p = 0; p < N; ++p) {
        for (const std::uint32_t s : sums[p]) {
            result[p] ^= s;
        }
    }
    return result;
}

// The lanes are independent, so the compiler does sixteen at a time with AVX-512 and
// eight with AVX2 where the processor has them, against four with the instructions
// every x86-64 has (whose 32-bit multiply takes several), on every page a direct
// backup or a validation reads.
#if defined(__x86_64__)
template <std::size_t N>
[[gnu::target("avx512f,prefer-vector-width=512")]] std::array<std::uint32_t, N> block_values_avx512(
    const std::array<PageBytes, N>& pages, bool zero_checksum) {
    return block_values_of(pages, zero_checksum);
}

template <std::size_t N>
[[gnu::target("avx2")]] std::array<std::uint32_t, N> block_values_avx2(const std::array<PageBytes, N>& pages,
                                                                        bool zero_checksum) {
    return block_values_of(pages, zero_checksum);
}
#endif

// The build for this processor, chosen at the first call.
template <std::size_t N>
std::array<std::uint32_t, N> block_values(const std::array<PageBytes, N>& pages, bool zero_checksum) {
#if defined(__x86_64__)
    static const int width = __builtin_cpu_supports("avx512f") ? 512 : __builtin_cpu_supports("avx2") ? 256 : 128;
    if (width == 512) {
        return block_values_avx512(pages, zero_checksum);
    }
    if (width == 256) {
        return block_values_avx2(pages, zero_checksum);
    }
#endif
    return block_values_of(pages, zero_checksum);
}

std::uint16_t stored_form(std::uint32_t raw, std::uint32_t block_number) {
    return static_cast<std::uint16_t>(((raw ^ block_number) % 65535U) + 1U);
}

static_assert(nxdx::pure::page::PD_CHECKSUM_OFFSET == 8, "the mask above assumes the checksum at bytes 8-9");

}  // namespace

void update_checksums(Sums& sums, std::span<const std::uint32_t, N_SUMS> words) {
    for (std::size_t j = 0; j < N_SUMS; ++j) {
        mix(sums[j], words[j]);
    }
}

std::uint32_t nxd_checksum_block(PageBytes page) { return block_values<1>({page}, false)[0]; }

std::uint16_t nxd_checksum_page(PageBytes page, std::uint32_t block_number) {
    return stored_form(block_values<1>({page}, true)[0], block_number);
}

std::array<std::uint16_t, 2> nxd_checksum_pages(PageBytes first, std::uint32_t first_block, PageBytes second,
                                                std::uint32_t second_block) {
    const std::array<std::uint32_t, 2> raw = block_values<2>({first, second}, true);
    return {stored_form(raw[0], first_block), stored_form(raw[1], second_block)};
}

}  // namespace nxd_checksums::checksum
