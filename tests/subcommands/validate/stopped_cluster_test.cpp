/*
 * Feeds `check_stopped` temporary data directories made from two inputs, a state number in the
 * control file and an optional pid file, and checks its verdict and the error it returns. A table
 * drives the cases, each in a directory of its own, so no pid file carries over to the next. A
 * last directory without a control file must fail with a different error kind.
 */
#include "subcommands/validate/stopped_cluster.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nxdx/pure/control_file.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::subcommands::validate::ErrorKind;
using dorvane::subcommands::validate::stopped_cluster::check_stopped;

// A control file of 8192 bytes whose only meaningful field is the cluster state.
void write_control_file(const fs::path& data_dir, std::int32_t state) {
    std::string bytes(nxdx::pure::control_file::CONTROL_FILE_MIN_SIZE, '\0');
    // The four bytes go in as the host stores them, without a byte swap; the rest of the buffer
    // stays zero.
    std::memcpy(bytes.data() + nxdx::pure::control_file::DB_STATE_OFFSET, &state, sizeof state);
    dorvane::testing::write_file(data_dir / "global" / "pg_control", bytes);
}

// The control file must say "shut down" and the pid file, when there is one, must name
// a process that is gone.
TEST(StoppedCluster, StateAndPidFileDecide) {
    struct Case {
        const char* name;
        std::int32_t state;
        // No value writes no pid file, while an empty string writes an empty one; with state 1 the
        // first counts as stopped and the second does not.
        std::optional<std::string> pid_file;
        bool stopped;
    };
    const Case cases[] = {
        {"shut down, no pid file", 1, std::nullopt, true},
        {"shut down, stale pid", 1, std::to_string(dorvane::testing::dead_pid()) + "\n/data\n", true},
        {"shut down, live pid", 1, std::to_string(::getpid()) + "\n/data\n", false},
        {"shut down, empty pid file", 1, "", false},
        {"shut down, pid file without a number", 1, "postmaster\n", false},
        {"in production", 6, std::nullopt, false},
        {"shut down in recovery", 2, std::nullopt, false},
        {"in crash recovery", 4, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dorvane::testing::TempDir data;
        write_control_file(data.path(), c.state);
        if (c.pid_file) {
            dorvane::testing::write_file(data / "nxdmaster.pid", *c.pid_file);
        }
        const auto result = check_stopped(data.path());
        EXPECT_EQ(result.has_value(), c.stopped);
        if (!result) {
            EXPECT_EQ(result.error().kind(), ErrorKind::ActiveDatabase);
            EXPECT_EQ(result.error().text(), "Database must be in shutdown state to perform database check");
        }
    }
    // With no control file there is no state to judge, so the error is not the one for an active
    // database.
    dorvane::testing::TempDir empty;
    const auto missing = check_stopped(empty.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::CommonError);
}

}  // namespace
