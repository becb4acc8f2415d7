/*
 * Checks that skipped_file takes the path out of the notice about a skipped special file and gives
 * nullopt for other notices.
 */
#include "remote/replication_stream/base_backup_stream.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using dorvane::remote::replication_stream::skipped_file;

// The server's notice names the file from the data directory's root ("./...").
TEST(SkippedFile, TheNoticeOfASkippedFileNamesItAndNoOtherNoticeDoes) {
    EXPECT_EQ(skipped_file("skipping special file \"./extra.conf\""), std::optional<std::string>("extra.conf"));
    EXPECT_EQ(skipped_file("skipping special file \"./conf.d/a b.conf\""), std::optional<std::string>("conf.d/a b.conf"));
    // A path without the leading "./" is returned unchanged.
    EXPECT_EQ(skipped_file("skipping special file \"pg_tblspc/x\""), std::optional<std::string>("pg_tblspc/x"));
    // An empty name and a missing closing quote both count as no file, so a cut notice never
    // yields half a path.
    EXPECT_EQ(skipped_file("skipping special file \"\""), std::nullopt);
    EXPECT_EQ(skipped_file("skipping special file \"./x"), std::nullopt);
    EXPECT_EQ(skipped_file("base backup done, waiting for required WAL segments to be archived"), std::nullopt);
    EXPECT_EQ(skipped_file("still waiting for all required WAL segments to be archived (60 seconds elapsed)"),
              std::nullopt);
}

}  // namespace
