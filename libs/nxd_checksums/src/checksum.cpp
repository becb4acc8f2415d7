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

// The raw value; with `zero_checksum` the page's checksum field (the low half of word
// 2 on a little-endian host) is read as zero. Inlined into the two builds below.
[[gnu::always_inline]] inline std::uint32_t block_value_of(PageBytes page, bool zero_checksum) {
    Sums sums = k_base_offsets;
    std::array<std::uint32_t, N_SUMS> row{};
    for (std::size_t i = 0; i < k_rows; ++i) {
        std::memcpy(row.data(), page.data() + i * sizeof row, sizeof row);
        if (i == 0 && zero_checksum) {
            row[nxdx::pure::page::PD_CHECKSUM_OFFSET / 4] &= 0xFFFF0000U;
        }
        for (std::size_t j = 0; j < N_SUMS; ++j) {
            mix(sums[j], row[j]);
        }
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t j = 0; j < N_SUMS; ++j) {
            mix(sums[j], 0);
        }
    }
    std::uint32_t result = 0;
    for (const std::uint32_t s : sums) {
        result ^= s;
    }
    return result;
}

// Two pages side by side: each page's lanes wait on their own multiplies row after
// row, and the other page's fill those waits.
[[gnu::always_inline]] inline std::array<std::uint32_t, 2> block_values_of(PageBytes first, PageBytes second) {
    Sums a = k_base_offsets;
    Sums b = k_base_offsets;
    std::array<std::uint32_t, N_SUMS> row_a{};
    std::array<std::uint32_t, N_SUMS> row_b{};
    for (std::size_t i = 0; i < k_rows; ++i) {
        std::memcpy(row_a.data(), first.data() + i * sizeof row_a, sizeof row_a);
        std::memcpy(row_b.data(), second.data() + i * sizeof row_b, sizeof row_b);
        if (i == 0) {
            row_a[nxdx::pure::page::PD_CHECKSUM_OFFSET / 4] &= 0xFFFF0000U;
            row_b[nxdx::pure::page::PD_CHECKSUM_OFFSET / 4] &= 0xFFFF0000U;
        }
        for (std::size_t j = 0; j < N_SUMS; ++j) {
            mix(a[j], row_a[j]);
            mix(b[j], row_b[j]);
        }
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t j = 0; j < N_SUMS; ++j) {
            mix(a[j], 0);
            mix(b[j], 0);
        }
    }
    std::array<std::uint32_t, 2> result{};
    for (std::size_t j = 0; j < N_SUMS; ++j) {
        result[0] ^= a[j];
        result[1] ^= b[j];
    }
    return result;
}

// The lanes are independent, so the compiler does sixteen at a time with AVX-512 and
// eight with AVX2 where the processor has them, against four with the instructions
// every x86-64 has (whose 32-bit multiply takes several), on every page a direct
// backup or a validation reads.
#if defined(__x86_64__)
[[gnu::target("avx512f,prefer-vector-width=512")]] std::uint32_t block_value_avx512(PageBytes page,
                                                                                    bool zero_checksum) {
    return block_value_of(page, zero_checksum);
}

[[gnu::target("avx2")]] std::uint32_t block_value_avx2(PageBytes page, bool zero_checksum) {
    return block_value_of(page, zero_checksum);
}

[[gnu::target("avx512f,prefer-vector-width=512")]] std::array<std::uint32_t, 2> block_values_avx512(PageBytes first,
                                                                                                    PageBytes second) {
    return block_values_of(first, second);
}

[[gnu::target("avx2")]] std::array<std::uint32_t, 2> block_values_avx2(PageBytes first, PageBytes second) {
    return block_values_of(first, second);
}
#endif

int vector_width() {
#if defined(__x86_64__)
    static const int width = __builtin_cpu_supports("avx512f") ? 512 : __builtin_cpu_supports("avx2") ? 256 : 128;
    return width;
#else
    return 128;
#endif
}

// Both pages' raw values with their checksum fields read as zero.
std::array<std::uint32_t, 2> block_values(PageBytes first, PageBytes second) {
#if defined(__x86_64__)
    const int width = vector_width();
    if (width == 512) {
        return block_values_avx512(first, second);
    }
    if (width == 256) {
        return block_values_avx2(first, second);
    }
#endif
    return block_values_of(first, second);
}

std::uint16_t stored_form(std::uint32_t raw, std::uint32_t block_number) {
    return static_cast<std::uint16_t>(((raw ^ block_number) % 65535U) + 1U);
}

std::uint32_t block_value(PageBytes page, bool zero_checksum) {
#if defined(__x86_64__)
    const int width = vector_width();
    if (width == 512) {
        return block_value_avx512(page, zero_checksum);
    }
    if (width == 256) {
        return block_value_avx2(page, zero_checksum);
    }
#endif
    return block_value_of(page, zero_checksum);
}

static_assert(nxdx::pure::page::PD_CHECKSUM_OFFSET == 8, "the mask above assumes the checksum at bytes 8-9");

}  // namespace

void update_checksums(Sums& sums, std::span<const std::uint32_t, N_SUMS> words) {
    for (std::size_t j = 0; j < N_SUMS; ++j) {
        mix(sums[j], words[j]);
    }
}

std::uint32_t nxd_checksum_block(PageBytes page) { return block_value(page, false); }

std::uint16_t nxd_checksum_page(PageBytes page, std::uint32_t block_number) {
    return stored_form(block_value(page, true), block_number);
}

std::array<std::uint16_t, 2> nxd_checksum_pages(PageBytes first, std::uint32_t first_block, PageBytes second,
                                                std::uint32_t second_block) {
    const std::array<std::uint32_t, 2> raw = block_values(first, second);
    return {stored_form(raw[0], first_block), stored_form(raw[1], second_block)};
}

}  // namespace nxd_checksums::checksum
