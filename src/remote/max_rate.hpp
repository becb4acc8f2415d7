// The transfer-rate limit of a base backup, in kB/s, from the `-r`/`--max-rate` text.
//
// Only values from 32 to 1048576 (1024 MB/s) exist. The text is a plain number of
// kB/s or a number followed by the suffix "k" (kB/s) or "M" (MB/s).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dorvane::remote {

class MaxRate {
public:
    static constexpr std::uint64_t k_min = 32;
    static constexpr std::uint64_t k_max = 1048576;

    // The rate of an option text, or the English reason why the text is refused.
    [[nodiscard]] static std::expected<MaxRate, std::string> from_str(std::string_view text);

    [[nodiscard]] std::uint64_t value() const { return value_; }
    friend bool operator==(const MaxRate&, const MaxRate&) = default;

private:
    explicit MaxRate(std::uint64_t value) : value_(value) {}
    std::uint64_t value_;
};

}  // namespace dorvane::remote
