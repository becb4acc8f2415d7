// The restore command the server runs: a shell runs it exactly as written in
// "dorvane.conf", so paths with shell syntax in them must reach the program as they
// are, and nothing in them may run.
#include "subcommands/restore/restore_recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_utils/tree_fixture.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace restore_wal = dorvane::subcommands::restore::restore_wal;
using fs_test::read_file;
using fs_test::write_file;

// What the server does with the command before its shell sees it: %f and %p filled
// in, %% turned into %.
std::string server_expands(const std::string& command, const std::string& f, const std::string& p) {
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '%' && i + 1 < command.size()) {
            const char next = command[++i];
            out += next == 'f' ? f : next == 'p' ? p : next == '%' ? "%" : std::string("%") + next;
        } else {
            out += command[i];
        }
    }
    return out;
}

TEST(RestoreCommandText, ShellRunsExactlyTheProgramWithItsArguments) {
    fs_test::TempDir tmp;
    // Directory names a shell would act on if they were not quoted.
    const fs::path hostile = tmp / "it's $(touch INJECTED) `touch INJECTED2`; touch INJECTED3 %f %p";
    fs::create_directories(hostile);
    const fs::path program = hostile / "prog";
    const fs::path args_file = tmp / "args";
    write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() + "'\n");
    ::chmod(program.c_str(), 0755);

    const std::string command = restore_wal::restore_command_text(program.string(), (hostile / "wal").string());
    const std::string expanded = server_expands(command, "000000010000000000000003", "pg_wal/RECOVERYXLOG");
    // The shell runs from somewhere else entirely, as the server's would.
    const auto ran = dorvane::testing::run_command({"/bin/sh", "-c", expanded}, {}, fs::path("/"));
    ASSERT_TRUE(ran.ok()) << ran.err;
    EXPECT_EQ(read_file(args_file), "restore-wal\n-f\n" + (hostile / "wal").string() +
                                        "/000000010000000000000003\n-p\npg_wal/RECOVERYXLOG\n");
    for (const char* name : {"INJECTED", "INJECTED2", "INJECTED3"}) {
        EXPECT_FALSE(fs::exists(fs::path("/") / name)) << name;
        EXPECT_FALSE(fs::exists(tmp / name)) << name;
    }
}

TEST(RestoreCommandText, LocalIsAbsoluteRemoteIsByName) {
    const std::string exe = restore_wal::running_executable().value();
    EXPECT_TRUE(fs::path(exe).is_absolute());
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(restore_wal::restore_command_parameter("backups", false),
              "'" + exe + "' restore-wal -f '" + cwd + "/backups/wal'/%f -p %p");
    EXPECT_EQ(restore_wal::restore_command_parameter("/mnt/arch/", true),
              "dorvane restore-wal -f '/mnt/arch/wal'/%f -p %p");
    // The path the remote host resolved for the program, quoted as the rest.
    EXPECT_EQ(restore_wal::restore_command_parameter("/mnt/arch", true, "/opt/it's/dorvane"),
              "'/opt/it'\\''s/dorvane' restore-wal -f '/mnt/arch/wal'/%f -p %p");
    EXPECT_EQ(restore_wal::shell_word("a'b%c"), "'a'\\''b%%c'");
}

}  // namespace
