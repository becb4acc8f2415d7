/*
 * Fills a string with a pattern that varies with the seed, then writes a header over its first
 * bytes, taking position and timeline from the hexadecimal name.
 */
#include "support/wal_segment.hpp"

#include <cstring>

namespace dorvane::testing {

namespace {

template <class T>
void put(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

std::string fake_segment(const std::string& name, char seed, SegmentForm form) {
    std::string bytes(form.size, '\0');
    for (std::size_t i = 0; i < form.size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    }
    const std::uint64_t seg_size = form.stated == 0 ? form.size : form.stated;
    const auto timeline = static_cast<std::uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
    const std::uint64_t high = std::stoul(name.substr(8, 8), nullptr, 16);
    const std::uint64_t low = std::stoul(name.substr(16, 8), nullptr, 16);
    // One step of high covers 4 GiB. With 1 MiB segments that is 4096 of them, so high 1 and low 3
    // give segment 4099, starting at 4099 * 1048576.
    const std::uint64_t segment = high * ((1ULL << 32) / seg_size) + low;
    // The last field ends at 36 + 4 = 40 bytes, so a shorter segment holds the pattern alone.
    if (bytes.size() >= 40) {
        put<std::uint16_t>(bytes, 0, 0xD110);  // the page magic of the test server's release
        put<std::uint16_t>(bytes, 2, 0x0002);  // the long header follows
        put<std::uint32_t>(bytes, 4, form.timeline == 0 ? timeline : form.timeline);
        put<std::uint64_t>(bytes, 8, segment * seg_size);
        put<std::uint32_t>(bytes, 16, 0);
        put<std::uint32_t>(bytes, 20, 0);
        put<std::uint64_t>(bytes, 24, form.system);
        put<std::uint32_t>(bytes, 32, static_cast<std::uint32_t>(seg_size));
        put<std::uint32_t>(bytes, 36, 8192);
    }
    return bytes;
}

}  // namespace dorvane::testing
