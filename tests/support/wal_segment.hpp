// WAL segments made up for tests: the long page header a server writes at the start
// of a segment (position and timeline of the segment's name, a system identifier, the
// segment size), followed by varied bytes.
#pragma once

#include <cstdint>
#include <string>

namespace dorvane::testing {

inline constexpr std::uint64_t k_test_system = 7000000000000000001ULL;

struct SegmentForm {
    std::uint64_t system = k_test_system;
    std::size_t size = 1024 * 1024;
    // The segment size the header states; the length when 0.
    std::size_t stated = 0;
    // The timeline the header states; the name's when 0.
    std::uint32_t timeline = 0;
};

// The bytes of the segment `name` ("000000010000000000000003", or with ".partial"),
// `seed` varying what follows the header.
[[nodiscard]] std::string fake_segment(const std::string& name, char seed, SegmentForm form = {});

}  // namespace dorvane::testing
