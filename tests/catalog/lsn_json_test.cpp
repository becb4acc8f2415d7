/*
 * Pins the JSON form of Lsn both ways: writing gives an object of two halves, reading takes that
 * object or a two-element array, and bad input throws std::invalid_argument with an exact message.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nxdx/pure/page.hpp"

namespace {

using nxdx::pure::page::Lsn;

TEST(LsnJson, ObjectOfTwoHalves) {
    nlohmann::ordered_json written = Lsn::new_(0x16, 0xB374D848);
    // 0x16 is 22 and 0xB374D848 is 3010779208. ordered_json keeps insertion order, while plain
    // json sorts its keys, so byte_offset comes first below.
    EXPECT_EQ(written.dump(), R"({"file_id":22,"byte_offset":3010779208})");
    EXPECT_EQ(nlohmann::json(Lsn::new_(1, 2)).dump(), R"({"byte_offset":2,"file_id":1})");

    // Key order does not matter and the unknown key "x" is skipped.
    for (const char* same : {R"({"byte_offset": 40, "file_id": 0})", R"([0, 40])", R"({"file_id": 0, "x": [], "byte_offset": 40})"}) {
        EXPECT_EQ(nlohmann::ordered_json::parse(same).get<Lsn>(), Lsn::new_(0, 40)) << same;
        EXPECT_EQ(nlohmann::json::parse(same).get<Lsn>(), Lsn::new_(0, 40)) << same;
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& bad : {Bad{"[0]", "invalid length 1, expected struct Lsn with 2 elements"},
                           Bad{R"({"file_id": 0})", "missing field `byte_offset`"},
                           Bad{R"("0/28")", "invalid type: string \"0/28\", expected struct Lsn"},
                           Bad{R"([4294967296, 0])", "invalid value: integer `4294967296`, expected u32"},
                           Bad{R"([-1, 0])", "invalid value: integer `-1`, expected u32"},
                           Bad{R"([1.0, 0])", "invalid value: floating point `1.0`, expected u32"}}) {
        try {
            (void)nlohmann::ordered_json::parse(bad.text).get<Lsn>();
            ADD_FAILURE() << bad.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), bad.message);
        }
    }
    // Both halves at the u32 maximum fill all 64 bits; one more is refused above.
    EXPECT_EQ(nlohmann::ordered_json::parse("[4294967295, 4294967295]").get<Lsn>().to_u64(), ~0ULL);
}

}  // namespace
