/*
 * Compares, as exact strings, the shell text that the remote restore helpers build and the values
 * they read out of a program's output. No shell runs here, so a change in quoting or spacing shows
 * up as a text difference.
 */
#include "subcommands/restore/remote_commands.hpp"

#include <gtest/gtest.h>

namespace dorvane::subcommands::restore::remote_restore {
namespace {

TEST(RemoteCommandTest, PathsAreSingleQuotedShellWords) {
    EXPECT_EQ(apply_inc_command("/data/base/1/16384_incremental"),
              "dorvane apply-inc -i '/data/base/1/16384_incremental'");
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes it'\''s, while $(x), the backticks and the semicolon
    // stay plain text.
    EXPECT_EQ(apply_inc_command("/d/it's $(x) `y`; z"), "dorvane apply-inc -i '/d/it'\\''s $(x) `y`; z'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
}

TEST(RemoteCommandTest, MajorAndMinorReleaseOfAVersionLine) {
    EXPECT_EQ(major_minor("dorvane-apply-inc 0.1.0\n"), "0.1");
    EXPECT_EQ(major_minor("dorvane-apply-inc 12.34.5-beta"), "12.34");
    EXPECT_EQ(major_minor("1.2"), "1.2");
    EXPECT_EQ(major_minor("dorvane-apply-inc"), std::nullopt);
    // A dot with no digits after it gives no minor release, so there is no result rather than
    // "1.".
    EXPECT_EQ(major_minor("dorvane-apply-inc 1."), std::nullopt);
    EXPECT_EQ(major_minor(""), std::nullopt);
}

TEST(RemoteCommandTest, TheProgramIsTakenOnlyByAnAbsolutePath) {
    EXPECT_EQ(resolved_program_path("/usr/local/bin/dorvane\n"), "/usr/local/bin/dorvane");
    EXPECT_EQ(resolved_program_path("/opt/it's here/dorvane"), "/opt/it's here/dorvane");
    // A function, an alias or nothing names no file.
    EXPECT_EQ(resolved_program_path("dorvane\n"), std::nullopt);
    EXPECT_EQ(resolved_program_path("alias dorvane='x'\n"), std::nullopt);
    EXPECT_EQ(resolved_program_path(""), std::nullopt);
    EXPECT_EQ(resolved_program_path("/a\n/b\n"), std::nullopt);
}

TEST(RemoteCommandTest, CommandsRunUnderTheRemoteTimeoutWhereThereIsOne) {
    EXPECT_EQ(bounded_command("dorvane apply-inc --version", std::chrono::milliseconds(30000)),
              "if command -v timeout >/dev/null 2>&1; then exec timeout -k 5 30.000 sh -c "
              "'dorvane apply-inc --version'; fi; exec sh -c 'dorvane apply-inc --version'");
    // 1500 milliseconds become 1.500 seconds, and the quotes around x are quoted again because the
    // whole command is now one argument of sh -c.
    EXPECT_EQ(bounded_command("echo 'x'", std::chrono::milliseconds(1500)),
              "if command -v timeout >/dev/null 2>&1; then exec timeout -k 5 1.500 sh -c "
              "'echo '\\''x'\\'''; fi; exec sh -c 'echo '\\''x'\\'''");
}

}  // namespace
}  // namespace dorvane::subcommands::restore::remote_restore
