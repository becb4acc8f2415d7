// The names of the files a server archives: a segment "000000010000000000000003", a
// partial segment "000000010000000000000003.partial" (the last one of a timeline that
// ended before it was full), a timeline's history file "00000002.history" and a backup
// history file "000000010000000000000003.00000028.backup". Nothing else is WAL the
// server hands to its archive command or asks back from its restore command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nxdx/pure/wal.hpp"

namespace dorvane::files::wal_file::wal_name {

enum class WalFileKind { Segment, Partial, History, BackupHistory };

// A name in one of the forms above, read into its parts.
struct WalFileName {
    WalFileKind kind = WalFileKind::Segment;
    std::string text;
    std::uint32_t timeline = 0;
    // The two groups of the segment's number ("high" counts 4 GiB of WAL); none for a
    // history file.
    std::uint32_t high = 0;
    std::uint32_t low = 0;

    // Whether the file is a segment's bytes (a segment or a partial one), which begin
    // with the segment's page header.
    [[nodiscard]] bool holds_segment() const {
        return kind == WalFileKind::Segment || kind == WalFileKind::Partial;
    }
    // The segment's number for `seg_size`; none when the low group is no segment of
    // that size (it counts the segments of 4 GiB).
    [[nodiscard]] std::optional<std::uint64_t> segment_number(nxdx::pure::wal::WalSegSize seg_size) const;
};

// Whether `text` is upper-case hexadecimal digits only, as the server writes them.
[[nodiscard]] bool is_upper_hex(std::string_view text);

// None for any other text (lower-case digits included: the server writes upper case).
[[nodiscard]] std::optional<WalFileName> read_wal_file_name(std::string_view name);

// "000000010000000000000003" for timeline 1 and segment 3 (of any size: the groups
// count segments, not bytes).
[[nodiscard]] std::string segment_name(std::uint32_t timeline, std::uint64_t segment,
                                       nxdx::pure::wal::WalSegSize seg_size);

}  // namespace dorvane::files::wal_file::wal_name
