/*
 * Checks the slot name that new_ makes of the text it is given: it is put in lower case, and a
 * temporary slot's name also gets the prefix dorvane_.
 */
#include "remote/replication_slot.hpp"

#include <gtest/gtest.h>

#include "replication_client/options.hpp"

namespace {

using dorvane::remote::replication_slot::ReplicationSlotParameters;

TEST(ReplicationSlotParameters, NamesAndTemporaryFlag) {
    const auto user = ReplicationSlotParameters::new_("myslot", false);
    EXPECT_EQ(user.name(), "myslot");
    EXPECT_FALSE(user.is_temporary());
    EXPECT_EQ(ReplicationSlotParameters::new_("MySlot", false).name(), "myslot");
    const auto temporary = ReplicationSlotParameters::new_("LZ3KQ8A1", true);
    EXPECT_EQ(temporary.name(), "dorvane_lz3kq8a1");
    EXPECT_TRUE(temporary.is_temporary());
    // A hyphen passes through and is refused before anything is sent.
    const auto hyphen = ReplicationSlotParameters::new_("Slot-1", false);
    EXPECT_EQ(hyphen.name(), "slot-1");
    // new_ reports no bad name itself; check_slot_name is the step that refuses the hyphen.
    EXPECT_FALSE(pglink::replication_client::check_slot_name(hyphen.name()).has_value());
}

}  // namespace
