/*
 * Pins the byte layout of the streaming replication messages: what the client writes for a status
 * update and CopyDone, and what it accepts as WAL data and keepalives. Expected bytes are spelled
 * out by hand, so a change in field order, width or endianness shows up as a mismatch.
 */
#include "replication_client/messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace rc = pglink::replication_client;
using nxdx::pure::page::Lsn;

std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (const int v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// One tag byte, three 8-byte positions, an 8-byte time and one flag make 1 + 24 + 8 + 1 = 34. Each
// position is sent high half first, so 0x16 and 0xB374D848 become 00 00 00 16 B3 74 D8 48.
TEST(StandbyStatusUpdate, ThirtyFourBytesBigEndian) {
    const rc::StandbyStatusUpdateBody body{Lsn::new_(0x16, 0xB374D848), Lsn::new_(0x16, 0xB3000000), Lsn{},
                                           0x0102030405060708, false};
    const auto buf = body.write_buf();
    const auto expected = bytes({0x72, 0, 0, 0, 0x16, 0xB3, 0x74, 0xD8, 0x48, 0, 0, 0, 0x16, 0xB3, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0});
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.end()), expected);
    // Index 33 is the last byte, the reply flag.
    EXPECT_EQ(rc::StandbyStatusUpdateBody{.reply_requested = true}.write_buf()[33], std::byte{1});
    // The length field counts its own four bytes but not the tag, so a message without a body says
    // 4.
    EXPECT_EQ(std::vector<std::byte>(rc::k_copy_done_message.begin(), rc::k_copy_done_message.end()),
              bytes({0x63, 0, 0, 0, 4}));
}

TEST(XLogData, LayoutAndShortMessages) {
    auto payload = bytes({'w', 0, 0, 0, 0, 0x02, 0xA0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    // The header alone is 1 + 8 + 8 + 8 = 25 bytes, the shortest message accepted; it carries no
    // WAL and ends where it starts.
    ASSERT_EQ(payload.size(), 25U);
    auto empty = rc::XLogData::parse(payload);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->start_wal_location, Lsn::new_(0, 0x02A00000));
    EXPECT_EQ(empty->server_wal_end, Lsn::new_(0, 0x03000000));
    EXPECT_TRUE(empty->wal_data.empty());
    EXPECT_EQ(empty->end(), empty->start_wal_location);

    payload.push_back(std::byte{0xAB});
    payload.push_back(std::byte{0xCD});
    const auto two = rc::XLogData::parse(payload);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->wal_data.size(), 2U);
    EXPECT_EQ(two->wal_data[0], std::byte{0xAB});
    // The end is the start plus the number of data bytes: 0x02A00000 + 2.
    EXPECT_EQ(two->end(), Lsn::new_(0, 0x02A00002));

    // No bytes at all, a header one byte short, and a short message with a foreign tag all give
    // the same error.
    const std::vector<std::vector<std::byte>> bad = {{}, std::vector<std::byte>(payload.begin(), payload.begin() + 24),
                                                     bytes({'x', 0, 0})};
    for (const auto& b : bad) {
        const auto parsed = rc::XLogData::parse(b);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().text(), "unexpected message from server");
    }
}

TEST(PrimaryKeepAlive, ReplyOnlyForOne) {
    auto payload = bytes({'k', 0, 0, 0, 0x16, 0xB3, 0x74, 0xD8, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const auto ask = rc::PrimaryKeepAliveBody::parse(payload);
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ(ask->current_wal, Lsn::new_(0x16, 0xB374D848));
    EXPECT_TRUE(ask->client_reply);
    // The time bytes sent are all zero, so a positive result shows that parse does not hand out
    // the raw wire value.
    EXPECT_GT(ask->time, 0);
    // Only a flag of exactly 1 asks for a reply; 2 does not count as true.
    for (const int flag : {0, 2}) {
        payload.back() = static_cast<std::byte>(flag);
        EXPECT_FALSE(rc::PrimaryKeepAliveBody::parse(payload)->client_reply) << flag;
    }
    // Without the flag byte 17 bytes remain, one too few.
    payload.pop_back();
    EXPECT_FALSE(rc::PrimaryKeepAliveBody::parse(payload).has_value());
}

}  // namespace
