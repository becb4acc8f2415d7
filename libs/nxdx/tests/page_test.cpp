/*
 * Checks the text form of a log position in both directions: what the parser accepts, what the
 * printer gives back, and which error refused text yields. Both tests walk a table of cases and
 * print the input text when a check fails. Accepted text is parsed, compared with its two 32-bit
 * halves, printed, then taken through its 64-bit form and back.
 */
#include "nxdx/pure/page.hpp"

#include <gtest/gtest.h>

namespace {

using nxdx::pure::page::Lsn;
using nxdx::pure::page::ParseLsnErrorKind;

TEST(Lsn, TextRoundTrips) {
    struct Case {
        const char* text;
        std::uint32_t high, low;
        const char* shown;
    };
    // Reading is looser than writing: "0/00000028" loses its leading zeros (hex 28 is 40), "a/b"
    // comes back in upper case, and "+1/+2" drops its signs.
    for (const Case& c : {Case{"0/0", 0, 0, "0/0"}, Case{"16/B374D848", 0x16, 0xB374D848, "16/B374D848"},
                          Case{"0/00000028", 0, 40, "0/28"}, Case{"a/b", 10, 11, "A/B"}, Case{"+1/+2", 1, 2, "1/2"},
                          Case{"FFFFFFFF/FFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF, "FFFFFFFF/FFFFFFFF"}}) {
        auto lsn = Lsn::parse(c.text);
        ASSERT_TRUE(lsn.has_value()) << c.text;
        EXPECT_EQ(*lsn, Lsn::new_(c.high, c.low)) << c.text;
        EXPECT_EQ(lsn->to_string(), c.shown);
        EXPECT_EQ(Lsn::from_u64(lsn->to_u64()), *lsn);
    }
    EXPECT_EQ(Lsn::from_u64(~0ULL).to_string(), "FFFFFFFF/FFFFFFFF");
}

TEST(Lsn, ParseErrors) {
    struct Case {
        const char* text;
        ParseLsnErrorKind kind;
        const char* cause;
    };
    // The number of parts is judged before their digits, so "x/y/z" has too many segments rather
    // than a bad file id. 100000000 is hex for 2^32, one more than 32 bits hold.
    for (const Case& c : {Case{"", ParseLsnErrorKind::NotEnoughSegments, nullptr},
                          Case{"12", ParseLsnErrorKind::NotEnoughSegments, nullptr},
                          Case{"1/2/3", ParseLsnErrorKind::TooManySegments, nullptr},
                          Case{"1/2/", ParseLsnErrorKind::TooManySegments, nullptr},
                          Case{"x/y/z", ParseLsnErrorKind::TooManySegments, nullptr},
                          Case{"/1", ParseLsnErrorKind::InvalidFileId, "cannot parse integer from empty string"},
                          Case{"1/", ParseLsnErrorKind::InvalidByteOffset, "cannot parse integer from empty string"},
                          Case{" 1/2", ParseLsnErrorKind::InvalidFileId, "invalid digit found in string"},
                          Case{"100000000/0", ParseLsnErrorKind::InvalidFileId,
                               "number too large to fit in target type"},
                          Case{"1/x", ParseLsnErrorKind::InvalidByteOffset, "invalid digit found in string"}}) {
        auto lsn = Lsn::parse(c.text);
        ASSERT_FALSE(lsn.has_value()) << c.text;
        EXPECT_EQ(lsn.error().kind(), c.kind) << c.text;
        // A null cause in the table means the row makes no claim about the cause.
        if (c.cause != nullptr) {
            ASSERT_NE(lsn.error().cause(), nullptr);
            EXPECT_EQ(lsn.error().cause()->text(), c.cause);
        }
    }
    EXPECT_EQ(Lsn::parse("1/x").error().text(), "Cannot parse byte offset: invalid digit found in string");
}

}  // namespace
