// `list` and the catalog as a user meets them through the real binary: unfinished
// backups cancelled only by a process that holds the lock, and a damaged catalog left
// exactly as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/catalog_lock.hpp"
#include "catalog/catalog.hpp"
#include "nxdx/pure/page.hpp"
#include "support/archiving_source.hpp"
#include "support/files.hpp"
#include "support/restored_cluster.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::write_file;
using dorvane::catalog::Catalog;
using dorvane::catalog::backup::Backup;
using dorvane::catalog::backup::CopyKind;
using dorvane::catalog::backup::Kind;

dorvane::testing::CommandResult dorvane_run(std::vector<std::string> args) {
    args.insert(args.begin(), DORVANE_BINARY);
    return dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
}

// A catalog holding one backup that never finished.
void write_catalog_with_unfinished_backup(const fs::path& dir) {
    auto catalog = Catalog::with_directory(dir);
    ASSERT_TRUE(catalog.has_value());
    const auto start = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1700000000));
    auto backup = Backup::start(dorvane::catalog::backup::Base36Encoder::encode(start), start, Kind::full(CopyKind::Direct), false, false);
    ASSERT_TRUE(catalog->add_backup(std::move(backup)).has_value());
    ASSERT_TRUE(catalog->save().has_value());
}

TEST(ListE2e, UnfinishedBackupIsCancelledOnlyUnderTheLock) {
    dorvane::testing::TempDir tmp;
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);
    write_catalog_with_unfinished_backup(backups);
    const std::string before = read_file(backups / "catalog.json");
    ASSERT_NE(before.find("\"InProgress\""), std::string::npos) << before;

    {
        // Another process (a running backup) holds the lock: list shows the backup as it is.
        auto held = dorvane::app::catalog_lock::CatalogLock::try_acquire(
            dorvane::app::catalog_lock::lock_name(fs::canonical(backups)));
        ASSERT_TRUE(held && held->has_value());
        const auto listed = dorvane_run({"list", "-B", backups.string(), "--json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_NE(listed.out.find("InProgress"), std::string::npos) << listed.out;
        // Started but never told where: no timeline, no positions.
        const auto entry = nlohmann::json::parse(listed.out).at(0);
        EXPECT_TRUE(entry.at("timeline").is_null()) << listed.out;
        EXPECT_TRUE(entry.at("start_lsn").is_null()) << listed.out;
        EXPECT_TRUE(entry.at("stop_lsn").is_null()) << listed.out;
        EXPECT_EQ(read_file(backups / "catalog.json"), before);
    }

    const auto listed = dorvane_run({"list", "-B", backups.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("Cancelled"), std::string::npos) << listed.out;
    const std::string after = read_file(backups / "catalog.json");
    EXPECT_EQ(after.find("\"InProgress\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"Cancelled\""), std::string::npos) << after;
}

TEST(ListE2e, DamagedCatalogIsAnErrorAndStaysAsItWas) {
    dorvane::testing::TempDir tmp;
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);
    for (const std::string& damaged : {std::string("{\"catalog_dir\": {\"inner\": "), std::string("not json at all"),
                                      std::string("{\"catalog_dir\":{\"inner\":\"/x\"},\"backups\":{\"../../etc\":{}},"
                                                  "\"dorvane_version\":\"0.1.0\"}")}) {
        SCOPED_TRACE(damaged);
        {
            write_file(backups / "catalog.json", damaged);
        }
        const auto listed = dorvane_run({"list", "-B", backups.string()});
        EXPECT_EQ(listed.exit_code, 1);
        EXPECT_NE(listed.err.find("Could not load catalog from \"" + fs::canonical(backups).string() + "\""),
                  std::string::npos)
            << listed.err;
        EXPECT_EQ(read_file(backups / "catalog.json"), damaged);
    }
}

// A direct and a streamed backup of a real server are listed with the timeline they
// lie on and the positions the server gave at their start and stop.
TEST(ListE2e, JsonTellsTheTimelineAndPositionsOfEachBackup) {
    const dorvane::testing::ArchivingSource source;
    const Backup direct = source.backup();
    const auto streamed = dorvane::testing::stream_backup(source.server, source.backups());
    ASSERT_TRUE(streamed.ok()) << streamed.err;
    const std::string timeline = source.server.psql("SELECT timeline_id FROM pg_control_checkpoint();");
    const auto now = nxdx::pure::page::Lsn::parse(source.server.psql("SELECT pg_current_wal_lsn();"));
    ASSERT_TRUE(now.has_value());

    const auto listed = dorvane_run({"list", "-B", source.backups().string(), "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto entries = nlohmann::json::parse(listed.out);
    ASSERT_EQ(entries.size(), 2U) << listed.out;
    EXPECT_EQ(entries[0].at("identifier"), direct.identifier().text());
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.dump());
        EXPECT_EQ(std::to_string(entry.at("timeline").get<std::uint64_t>()), timeline);
        const auto start = nxdx::pure::page::Lsn::parse(entry.at("start_lsn").get<std::string>());
        const auto stop = nxdx::pure::page::Lsn::parse(entry.at("stop_lsn").get<std::string>());
        ASSERT_TRUE(start && stop);
        EXPECT_LT(*start, *stop);
        EXPECT_LE(*stop, *now);
    }
    const auto first_stop = nxdx::pure::page::Lsn::parse(entries[0].at("stop_lsn").get<std::string>());
    const auto second_start = nxdx::pure::page::Lsn::parse(entries[1].at("start_lsn").get<std::string>());
    EXPECT_LE(*first_stop, *second_start);
    ASSERT_TRUE(direct.stop_lsn_value().has_value());
    EXPECT_EQ(entries[0].at("stop_lsn"), direct.stop_lsn_value()->to_string());
}

// Runs `dorvane args...` with its standard output a pipe whose reading end is already
// closed, standard error into `err_file`; returns the exit status (128 + signal).
int run_into_closed_pipe(const std::vector<std::string>& args, const fs::path& err_file) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    ::close(fds[0]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        // A test runner may have ignored SIGPIPE; the program must not rely on either.
        ::signal(SIGPIPE, SIG_DFL);
        ::setenv("LANG", "C", 1);
        std::vector<char*> argv{const_cast<char*>(DORVANE_BINARY)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(DORVANE_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `dorvane list | head -0`: the table is a courtesy and ends quietly; the JSON export
// is what scripts read, so a cut-off one is an error.
TEST(ListE2e, AClosedPipeEndsTheTableQuietlyAndTheJsonWithAnError) {
    dorvane::testing::TempDir tmp;
    write_catalog_with_unfinished_backup(tmp.path());
    const fs::path err = tmp / "err";

    EXPECT_EQ(run_into_closed_pipe({"list", "-B", tmp.path().string()}, err), 0) << read_file(err);
    EXPECT_EQ(read_file(err), "");

    EXPECT_EQ(run_into_closed_pipe({"list", "-B", tmp.path().string(), "--json"}, err), 1);
    const std::string text = read_file(err);
    EXPECT_NE(text.find("Could not serialize catalog info"), std::string::npos) << text;
    EXPECT_NE(text.find("Broken pipe"), std::string::npos) << text;
}

}  // namespace
