/*
 * Turns the names of archived WAL files into their numeric parts and builds segment names from
 * numbers. The reader picks a form by length and suffix, then has each group of eight digits
 * checked and converted; one bad group rejects the whole name. Parsing needs no segment size, so a
 * low group too large for the size in use is caught only when the segment number is asked for.
 */
#include "files/wal_file/wal_name.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace dorvane::files::wal_file::wal_name {

bool is_upper_hex(std::string_view text) {
    // True for an empty text too, so `group` checks the length itself.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

namespace {

// Eight upper-case hexadecimal digits.
std::optional<std::uint32_t> group(std::string_view text) {
    if (text.size() != 8 || !is_upper_hex(text)) {
        return std::nullopt;
    }
    // Eight hexadecimal digits always fit in 32 bits, so the conversion cannot fail after the
    // check above.
    std::uint32_t value = 0;
    (void)std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// `name` is the 24 digits alone; `whole` is the full name with its suffix, kept as `text`.
std::optional<WalFileName> segment_part(std::string_view name, WalFileKind kind, std::string_view whole) {
    if (name.size() != 24) {
        return std::nullopt;
    }
    const auto timeline = group(name.substr(0, 8));
    const auto high = group(name.substr(8, 8));
    const auto low = group(name.substr(16, 8));
    if (!timeline || !high || !low) {
        return std::nullopt;
    }
    return WalFileName{kind, std::string(whole), *timeline, *high, *low};
}

}  // namespace

std::optional<std::uint64_t> WalFileName::segment_number(nxdx::pure::wal::WalSegSize seg_size) const {
    const std::uint64_t per_high = seg_size.segments_per_xlogid();
    if (low >= per_high) {
        return std::nullopt;
    }
    // Widened before multiplying, which could overflow 32 bits. With 16 MiB segments (256 per high
    // group), high 1 and low 2 give 258.
    return std::uint64_t{high} * per_high + low;
}

std::optional<WalFileName> read_wal_file_name(std::string_view name) {
    constexpr std::string_view k_partial = ".partial";
    constexpr std::string_view k_history = ".history";
    constexpr std::string_view k_backup = ".backup";
    if (name.size() == 24) {
        return segment_part(name, WalFileKind::Segment, name);
    }
    if (name.ends_with(k_partial)) {
        return segment_part(name.substr(0, name.size() - k_partial.size()), WalFileKind::Partial, name);
    }
    if (name.ends_with(k_history) && name.size() == 8 + k_history.size()) {
        const auto timeline = group(name.substr(0, 8));
        if (!timeline) {
            return std::nullopt;
        }
        return WalFileName{WalFileKind::History, std::string(name), *timeline, 0, 0};
    }
    // "<segment>.<offset>.backup": the offset of the backup's start in that segment.
    if (name.ends_with(k_backup) && name.size() == 24 + 1 + 8 + k_backup.size() && name[24] == '.' &&
        group(name.substr(25, 8))) {
        // The offset was only checked; it stays readable in `text` alone.
        return segment_part(name.substr(0, 24), WalFileKind::BackupHistory, name);
    }
    return std::nullopt;
}

std::string segment_name(std::uint32_t timeline, std::uint64_t segment, nxdx::pure::wal::WalSegSize seg_size) {
    const std::uint64_t per_high = seg_size.segments_per_xlogid();
    // The reverse of `segment_number`: 258 at 16 MiB gives groups 1 and 2. A high group above 32
    // bits would widen the name past 24 digits.
    return fmt::format("{:08X}{:08X}{:08X}", timeline, segment / per_high, segment % per_high);
}

}  // namespace dorvane::files::wal_file::wal_name
