#include "subcommands/restore/remote_commands.hpp"

#include <gtest/gtest.h>

namespace dorvane::subcommands::restore::remote_restore {
namespace {

TEST(RemoteCommandTest, PathsAreSingleQuotedShellWords) {
    EXPECT_EQ(apply_inc_command("/data/base/1/16384_incremental"),
              "dorvane apply-inc -i '/data/base/1/16384_incremental'");
    EXPECT_EQ(apply_inc_command("/d/it's $(x) `y`; z"), "dorvane apply-inc -i '/d/it'\\''s $(x) `y`; z'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
}

TEST(RemoteCommandTest, MajorAndMinorReleaseOfAVersionLine) {
    EXPECT_EQ(major_minor("dorvane-apply-inc 0.1.0\n"), "0.1");
    EXPECT_EQ(major_minor("dorvane-apply-inc 12.34.5-beta"), "12.34");
    EXPECT_EQ(major_minor("1.2"), "1.2");
    EXPECT_EQ(major_minor("dorvane-apply-inc"), std::nullopt);
    EXPECT_EQ(major_minor("dorvane-apply-inc 1."), std::nullopt);
    EXPECT_EQ(major_minor(""), std::nullopt);
}

}  // namespace
}  // namespace dorvane::subcommands::restore::remote_restore
