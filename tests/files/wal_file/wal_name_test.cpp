// The server's WAL file names read into their parts, and every other name refused.
#include "files/wal_file/wal_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace wal_name = dorvane::files::wal_file::wal_name;
using wal_name::WalFileKind;
using nxdx::pure::wal::WalSegSize;

TEST(WalNameTest, TheServersNamesAndNoOthers) {
    struct Case {
        // Parsed values are compared with the groups of the name read as hexadecimal: 0000000A is
        // timeline 10, 000000FF is low 255.
        std::string name;
        std::optional<WalFileKind> kind;  // none: refused
        // Refused rows leave these at zero because the loop moves on before it compares them. The
        // history row names only its timeline, so its high and low must read back as zero.
        std::uint32_t timeline = 0;
        std::uint32_t high = 0;
        std::uint32_t low = 0;
    };
    const Case cases[] = {
        {"000000010000000000000003", WalFileKind::Segment, 1, 0, 3},
        {"0000000A00000001000000FF", WalFileKind::Segment, 10, 1, 255},
        {"000000010000000000000003.partial", WalFileKind::Partial, 1, 0, 3},
        {"0000002A.history", WalFileKind::History, 42},
        {"000000010000000000000003.00000028.backup", WalFileKind::BackupHistory, 1, 0, 3},
        {"00000001000000000000000a", std::nullopt},  // the server writes upper case
        {"00000001000000000000003", std::nullopt},
        {"0000000100000000000000033", std::nullopt},
        {"000000010000000000000003.tmp", std::nullopt},
        {"000000010000000000000003.partial.tar.lz4", std::nullopt},
        {"00000002.tar.lz4", std::nullopt},
        {"2.history", std::nullopt},
        {"00000002.History", std::nullopt},
        {"000000010000000000000003.0000028.backup", std::nullopt},
        {"000000010000000000000003_00000028.backup", std::nullopt},
        {".partial", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = wal_name::read_wal_file_name(c.name);
        // An assertion, not an expectation: past it, a name that was read has a kind in its row,
        // so *c.kind below is never taken from an empty optional.
        ASSERT_EQ(read.has_value(), c.kind.has_value());
        if (!read) {
            continue;
        }
        EXPECT_EQ(read->kind, *c.kind);
        EXPECT_EQ(read->text, c.name);
        EXPECT_EQ(read->timeline, c.timeline);
        EXPECT_EQ(read->high, c.high);
        EXPECT_EQ(read->low, c.low);
        EXPECT_EQ(read->holds_segment(), *c.kind == WalFileKind::Segment || *c.kind == WalFileKind::Partial);
    }
}

TEST(WalNameTest, SegmentNumbersFollowTheSegmentSize) {
    const auto mib = WalSegSize::new_(1024 * 1024).value();
    const auto sixteen = WalSegSize::default_();
    const auto name = wal_name::read_wal_file_name("000000010000000100000100").value();
    // 4096 segments of 1 MiB make 4 GiB; a low group of 0x100 is no 16 MiB segment.
    EXPECT_EQ(name.segment_number(mib), 4096u + 256u);
    // With 16 MiB segments 4 GiB holds 256, so the low group runs from 0 to 0xFF, and 0x100 would
    // be one past the last.
    EXPECT_EQ(name.segment_number(sixteen), std::nullopt);
    // The way back from a number divides by the segments in 4 GiB: 4352 / 4096 gives high 1 and
    // remainder 256, written 00000100.
    EXPECT_EQ(wal_name::segment_name(1, 4096 + 256, mib), "000000010000000100000100");
    // Here the divisor is 256, so 257 gives high 1 and low 1.
    EXPECT_EQ(wal_name::segment_name(2, 257, sixteen), "000000020000000100000001");
}

}  // namespace
