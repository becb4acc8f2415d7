/*
 * Checks error propagation through the macros, the printed chain and the cleaning of path text.
 * `inner` fails with an error that wraps errno 2, `outer` wraps that once more, and the tests
 * compare the rendered text.
 */
#include "errors/error.hpp"
#include "errors/try.hpp"

#include <gtest/gtest.h>

namespace {

enum class Kind { Outer, Inner };
using Error = errors::Error<Kind>;

std::expected<int, Error> inner(bool fail) {
    if (fail) {
        return std::unexpected(Error(Kind::Inner, errors::Message::text("inner failed"),
                                     errors::share(errors::IoError(2))));
    }
    return 7;
}

std::expected<int, Error> outer(bool fail) {
    const int value = TRY_MAP(inner(fail), [](Error e) {
        return Error(Kind::Outer, errors::Message::text("outer failed"), errors::share(std::move(e)));
    });
    // Reached only when the first call succeeded, so success gives 7 + 7 = 14.
    return value + TRY(inner(false));
}

TEST(ErrorChain, PropagatesAndRendersEveryCause) {
    EXPECT_EQ(outer(false).value(), 14);
    auto failed = outer(true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(errors::chain_text(failed.error()),
              "outer failed\nCaused by:\n  -> inner failed\n  -> No such file or directory (os error 2)");
}

TEST(ErrorChain, NoCauseMeansNoCausedByLine) {
    EXPECT_EQ(errors::chain_text(Error(Kind::Inner, errors::Message::text("alone"))), "alone");
}

TEST(PathText, ReplacesInvalidUtf8) {
    // The literals are split because a hex escape takes in every hex digit after it, and `b` is
    // one.
    EXPECT_EQ(errors::path_text("/a/\xff" "b/\xD0\x96"), "/a/\xEF\xBF\xBD" "b/\xD0\x96");
}

}  // namespace
