#include "app/catalog_lock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace dorvane::app::catalog_lock {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string counting(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
    return out;
}

TEST(SipHashTest, SipHash24ReferenceVectors) {
    // The reference vectors of the SipHash paper: key 00..0f, message 00..n-1. They
    // check the rounds, the block handling and the length byte shared with 1-3.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    for (const auto& c : std::vector<Case>{{0, 0x726fdb47dd0e0e31ULL},
                                           {1, 0x74f839c593dc67fdULL},
                                           {15, 0xa129ca6149be45e5ULL}}) {
        SipHasher24 h(k0, k1);
        h.write(counting(c.length));
        EXPECT_EQ(h.finish(), c.hash) << c.length;
    }
}

TEST(SipHashTest, SipHash13WithZeroKeys) {
    // Values of an independent SipHash-1-3 implementation with both keys zero.
    struct Case {
        std::string input;
        std::uint64_t hash;
    };
    const std::vector<Case> cases{
        {"a", 4644417185603328019ULL},
        {"abcdefgh", 4574395652268504554ULL},
        {counting(15), 17514137373579004394ULL},
        {"varbackups" + bytes({10, 0, 0, 0, 0, 0, 0, 0}), 7899173112520064766ULL},
    };
    for (const auto& c : cases) {
        SipHasher13 one(0, 0);
        one.write(c.input);
        EXPECT_EQ(one.finish(), c.hash);
        // Written in pieces, the stream hashes the same.
        SipHasher13 pieces(0, 0);
        for (char ch : c.input) pieces.write(std::string_view(&ch, 1));
        EXPECT_EQ(pieces.finish(), c.hash);
    }
}

TEST(CatalogLockTest, LockNameOfACanonicalPath) {
    // /var/backups feeds "var", "backups" and then 10 as eight little-endian bytes.
    EXPECT_EQ(lock_name("/var/backups"), "tmp/.7899173112520064766");
    // Separators and "." components add nothing.
    EXPECT_EQ(path_hash("/var/backups/"), path_hash("/var/backups"));
    EXPECT_EQ(path_hash("/var//./backups"), path_hash("/var/backups"));
    EXPECT_NE(path_hash("/var/backups2"), path_hash("/var/backups"));
    // Runs are fed with nothing between them, so only the split differs here.
    EXPECT_EQ(path_hash("/va/rbackups"), path_hash("/var/backups"));
}

TEST(CatalogLockTest, OnlyOneHolderUntilReleased) {
    const std::string name = "tmp/.dorvane-test-" + std::to_string(::getpid());
    auto first = CatalogLock::try_acquire(name);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    auto second = CatalogLock::try_acquire(name);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    first->reset();
    auto third = CatalogLock::try_acquire(name);
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->has_value());
}

}  // namespace
}  // namespace dorvane::app::catalog_lock
