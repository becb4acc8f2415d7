// A full backups filesystem: what must keep working when not one more byte fits. The
// backups directory is copied onto a small tmpfs mounted in a private mount namespace
// (`unshare -m`, as root), the rest of the tmpfs filled, and the commands run there:
// listing and restoring read only and must write nothing, and `remove` must free space
// without ever leaving a record of a half-deleted backup. Where no namespace can be
// made, the test is skipped with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::CommandResult;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

// The sanitized build (scripts/sanitize) builds the tests with the sanitizers too.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

CommandResult dorvane_run(std::vector<std::string> args) {
    args.insert(args.begin(), DORVANE_BINARY);
    return dorvane::testing::run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
}

// Why a private tmpfs cannot be mounted here, or nothing when it can.
std::string private_tmpfs_unavailable(const fs::path& mount_point) {
    const auto probe = dorvane::testing::run_command(
        {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\"", mount_point.string()});
    return probe.ok() ? std::string() : "cannot mount a tmpfs in a private mount namespace: " + probe.err;
}

// Runs `steps` (bash, one command per line as `step NAME command...`) with the backups
// directory `source` copied to "$MNT/backups" on a tmpfs of `size_mib` MiB that is full
// when the steps begin. Each step's output and status land in `out` as NAME.out,
// NAME.err and NAME.rc; the backups directory's catalog and listing as catalog.json
// and ls afterwards.
CommandResult run_on_full_disk(const fs::path& mount_point, const fs::path& source, const fs::path& out,
                               int size_mib, const std::string& steps) {
    const std::string script = R"(set -u
mount -t tmpfs -o size=)" + std::to_string(size_mib) + R"(m tmpfs "$MNT"
mkdir "$MNT/backups" && cp -a "$SRC/." "$MNT/backups/" || exit 90
for bs in 1M 4k 512; do dd if=/dev/zero of="$MNT/fill-$bs" bs=$bs status=none 2>/dev/null; done
echo probe > "$MNT/probe" 2>/dev/null
if [ -s "$MNT/probe" ]; then echo "the tmpfs is not full" >&2; exit 91; fi
step() { name=$1; shift; "$@" >"$OUT/$name.out" 2>"$OUT/$name.err"; echo $? >"$OUT/$name.rc"; }
)" + steps + R"(
cp "$MNT/backups/catalog.json" "$OUT/catalog.json"
ls -A "$MNT/backups" >"$OUT/ls"
)";
    return dorvane::testing::run_command({"unshare", "-m", "bash", "-c", script},
                                         {{"MNT", mount_point.string()},
                                          {"SRC", source.string()},
                                          {"OUT", out.string()},
                                          {"DORVANE", DORVANE_BINARY},
                                          {"LANG", "C"},
                                          {"TZ", "UTC"}});
}

struct Step {
    int rc;
    std::string out;
    std::string err;
};

Step step(const fs::path& out, const std::string& name) {
    return Step{std::stoi(read_file(out / (name + ".rc"))), read_file(out / (name + ".out")),
                read_file(out / (name + ".err"))};
}

std::vector<std::string> identifiers(const std::string& json_list) {
    std::vector<std::string> out;
    for (const auto& entry : nlohmann::json::parse(json_list)) {
        out.push_back(entry.at("identifier").get<std::string>());
    }
    return out;
}

// A private tmpfs mount point below a temporary directory; skipped where none can be
// mounted.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(mount_point);
        if (const std::string why = private_tmpfs_unavailable(mount_point); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    TempDir tmp;
    const fs::path mount_point = tmp / "mnt";
};

TEST_F(FullDisk, ListRestoreAndRemoveWorkOnAFullBackupsFilesystem) {

    // Two backups of a stopped cluster holding known rows.
    TestServer server = TestServer::create();
    server.psql("create table t (id int); insert into t select generate_series(1, 1000);");
    server.stop();
    const fs::path backups = tmp / "backups";
    for (int i = 0; i < 2; ++i) {
        const auto made = dorvane_run({"backup", "--direct", "-c", "-D", server.data_dir().string(), "-B", backups.string()});
        ASSERT_TRUE(made.ok()) << made.err;
    }
    const auto listed = dorvane_run({"list", "-B", backups.string(), "--json"});
    ASSERT_TRUE(listed.ok()) << listed.err;
    const auto ids = identifiers(listed.out);
    ASSERT_EQ(ids.size(), 2u);
    const std::string catalog_before = read_file(backups / "catalog.json");

    TempDir restored_root{"dorvane-restored-"};
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    std::uintmax_t used = 0;
    for (const auto& entry : fs::recursive_directory_iterator(backups)) {
        used += entry.is_regular_file() ? entry.file_size() : 0;
    }
    const int size_mib = static_cast<int>(used / (1024 * 1024)) + 4;
    const auto run = run_on_full_disk(mount_point, backups, out, size_mib,
                                      "step list \"$DORVANE\" list -B \"$MNT/backups\"\n"
                                      "step restore \"$DORVANE\" restore -B \"$MNT/backups\" -D \"" +
                                          (restored_root / "data").string() + "\" -i " + ids[0] +
                                          "\n"
                                          "step remove \"$DORVANE\" remove -B \"$MNT/backups\" -y -i " +
                                          ids[1] +
                                          "\n"
                                          "step list_after \"$DORVANE\" list -B \"$MNT/backups\" --json\n");
    ASSERT_TRUE(run.ok()) << run.exit_code << ": " << run.err;

    // The listing neither needs nor tries a write.
    const Step list = step(out, "list");
    EXPECT_EQ(list.rc, 0) << list.err;
    EXPECT_NE(list.out.find(ids[0]), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(ids[1]), std::string::npos) << list.out;

    // The restore reads the full filesystem and writes elsewhere; the data came back.
    const Step restore = step(out, "restore");
    EXPECT_EQ(restore.rc, 0) << restore.err;

    // The removal freed the backup's room before saving the catalog.
    const Step remove = step(out, "remove");
    EXPECT_EQ(remove.rc, 0) << remove.err;
    const Step after = step(out, "list_after");
    EXPECT_EQ(after.rc, 0) << after.err;
    EXPECT_EQ(identifiers(after.out), std::vector<std::string>{ids[0]});
    const std::string listing = read_file(out / "ls");
    EXPECT_EQ(listing.find(ids[1]), std::string::npos) << listing;
    EXPECT_NE(listing.find(ids[0]), std::string::npos) << listing;
    EXPECT_NE(read_file(out / "catalog.json"), catalog_before);

    TestServer again = TestServer::adopt(std::move(restored_root));
    again.start();
    EXPECT_EQ(again.psql("select count(*) || ' ' || sum(id) from t"), "1000 500500");
}

// A streamed backup that fills the backups file system removes what it wrote, says
// how much that freed, and then has the room to record its failure: the record is
// `Error`, the file system has its space back, and `remove` drops the record. The
// error chain names what failed: writing the received backup, not unpacking an archive.
TEST_F(FullDisk, AStreamedBackupThatFillsTheDiskFreesItsSpaceAndRecordsTheFailure) {
    TestServer server = TestServer::create();
    server.psql("create table t (id int, v text); insert into t select g, md5(g::text) from generate_series(1, 200000) g;");
    const fs::path empty = tmp / "empty";
    fs::create_directories(empty);
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    // Room for the catalog and a little of the stream, then nothing.
    const auto run = run_on_full_disk(
        mount_point, empty, out, 8,
        "truncate -s -256K \"$MNT/fill-1M\"\n"
        "df -B1 --output=avail \"$MNT\" | tail -1 > \"$OUT/avail_before\"\n"
        "step backup \"$DORVANE\" backup -B \"$MNT/backups\" -f -X fetch -h 127.0.0.1 -p " +
            std::to_string(server.port()) +
            " -u nxd -w\n"
            "df -B1 --output=avail \"$MNT\" | tail -1 > \"$OUT/avail_after\"\n"
            "cp \"$MNT/backups/catalog.json\" \"$OUT/catalog_after_backup.json\"\n"
            "step list \"$DORVANE\" list -B \"$MNT/backups\" --json\n"
            "step remove \"$DORVANE\" remove -B \"$MNT/backups\" -y --prune\n"
            "step list_after \"$DORVANE\" list -B \"$MNT/backups\" --json\n");
    ASSERT_TRUE(run.ok()) << run.exit_code << ": " << run.err;

    const Step backup = step(out, "backup");
    EXPECT_EQ(backup.rc, 1) << backup.err;
    EXPECT_NE(backup.err.find("Could not write the received backup into"), std::string::npos) << backup.err;
    EXPECT_EQ(backup.err.find("unpack an archive"), std::string::npos) << backup.err;
    EXPECT_NE(backup.err.find("on the file system mounted at \"" + mount_point.string() + "\""), std::string::npos)
        << backup.err;
    const auto recorded = nlohmann::json::parse(read_file(out / "catalog_after_backup.json"));
    ASSERT_EQ(recorded.at("backups").size(), 1u);
    const std::string id = recorded.at("backups").begin().key();
    EXPECT_TRUE(recorded.at("backups").begin()->at("status").contains("Error")) << recorded.dump(2);
    EXPECT_NE(backup.err.find("The partial files of backup " + id + " were removed from \"" +
                              (mount_point / "backups" / id).string() + "\": "),
              std::string::npos)
        << backup.err;
    // The catalog grew by the failure's record, no more.
    EXPECT_LE(std::stoll(read_file(out / "avail_before")) - std::stoll(read_file(out / "avail_after")), 8192)
        << "the file system has the space it had";

    const Step list = step(out, "list");
    EXPECT_EQ(list.rc, 0) << list.err;
    const auto listed = nlohmann::json::parse(list.out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].at("status").contains("Error")) << list.out;

    const Step remove = step(out, "remove");
    EXPECT_EQ(remove.rc, 0) << remove.err;
    const Step after = step(out, "list_after");
    EXPECT_EQ(after.rc, 0) << after.err;
    EXPECT_TRUE(identifiers(after.out).empty()) << after.out;
    EXPECT_EQ(read_file(out / "ls"), "catalog.json\n");
}

// A direct backup, plain or compressed, that fills the backups file system: the error
// names the file being written there and that file system, not the source in the
// data directory, and the partial files are removed again.
TEST_F(FullDisk, ADirectBackupThatFillsTheDiskNamesTheBackupsFileSystem) {
    TestServer server = TestServer::create();
    server.psql("create table t (id int, v text); insert into t select g, md5(g::text) from generate_series(1, 200000) g;");
    server.stop();
    const fs::path empty = tmp / "empty";
    fs::create_directories(empty);
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    const std::string data = server.data_dir().string();
    const auto run = run_on_full_disk(
        mount_point, empty, out, 8,
        "truncate -s -1M \"$MNT/fill-1M\"\n"
        "df -B1 --output=avail \"$MNT\" | tail -1 > \"$OUT/avail_before\"\n"
        "step plain \"$DORVANE\" backup --direct -D \"" + data + "\" -B \"$MNT/backups\"\n"
        "step compressed \"$DORVANE\" backup --direct -c -D \"" + data + "\" -B \"$MNT/backups\"\n"
        "df -B1 --output=avail \"$MNT\" | tail -1 > \"$OUT/avail_after\"\n");
    ASSERT_TRUE(run.ok()) << run.exit_code << ": " << run.err;

    for (const char* name : {"plain", "compressed"}) {
        SCOPED_TRACE(name);
        const Step made = step(out, name);
        EXPECT_EQ(made.rc, 1) << made.err;
        EXPECT_NE(made.err.find("Could not write \"" + (mount_point / "backups").string()), std::string::npos)
            << made.err;
        EXPECT_NE(made.err.find("on the file system mounted at \"" + mount_point.string() + "\""), std::string::npos)
            << made.err;
        EXPECT_NE(made.err.find("No space left on device"), std::string::npos) << made.err;
        EXPECT_EQ(made.err.find("Could not append a file \"" + data), std::string::npos) << made.err;
        EXPECT_NE(made.err.find("were removed from"), std::string::npos) << made.err;
    }
    const auto recorded = nlohmann::json::parse(read_file(out / "catalog.json"));
    EXPECT_EQ(recorded.at("backups").size(), 2u);
    for (const auto& [id, record] : recorded.at("backups").items()) {
        EXPECT_TRUE(record.at("status").contains("Error")) << record.dump(2);
    }
    EXPECT_EQ(read_file(out / "ls"), "catalog.json\n");
    EXPECT_LE(std::stoll(read_file(out / "avail_before")) - std::stoll(read_file(out / "avail_after")), 8192);
}

// A restore, plain or compressed, into a target that fills up, or run with too few
// file descriptors: the error names the file it could not write and the target, and
// the target is taken back.
TEST_F(FullDisk, ARestoreThatFailsOnTheFileSystemNamesTheFileAndTheTarget) {
    TestServer server = TestServer::create();
    server.psql("create table t (id int, v text); "
                "insert into t select g, md5(g::text) from generate_series(1, 100000) g;");
    server.stop();
    const fs::path backups = tmp / "backups";
    std::vector<std::string> ids;
    for (const bool compressed : {false, true}) {
        std::vector<std::string> args{"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string()};
        if (compressed) {
            args.push_back("-c");
        }
        const auto made = dorvane_run(args);
        ASSERT_TRUE(made.ok()) << made.err;
        const auto listed = dorvane_run({"list", "-B", backups.string(), "--json"});
        ids.push_back(identifiers(listed.out).back());
    }
    const fs::path empty = tmp / "empty";
    fs::create_directories(empty);
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    std::string steps = "truncate -s -2M \"$MNT/fill-1M\"\n";
    // Built with the sanitizers (scripts/sanitize), the program's runtime checks an
    // object's dynamic type by reading its memory through a pipe, which cannot be made
    // while the process holds every descriptor its limit allows, as these runs make it
    // do: the check then reports a fault that is none and stops the program before its
    // own error, whatever the limit (a build that stops at the first fault cannot
    // suppress it). So the sanitized build leaves out the runs short of descriptors; the
    // normal build (CI) runs them.
    std::vector<std::string> runs;
    const std::vector<std::string> names{"plain", "compressed"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        steps += "step " + names[i] + " \"$DORVANE\" restore -B \"" + backups.string() + "\" -i " + ids[i] +
                 " -D \"$MNT/" + names[i] + "\"\n";
        runs.push_back(names[i]);
        if (!k_sanitized) {
            steps += "step " + names[i] + "_fds bash -c 'ulimit -n 24; exec \"$DORVANE\" restore -B \"" +
                     backups.string() + "\" -i " + ids[i] + " -D \"" + (tmp / (names[i] + "_fds")).string() + "\"'\n";
            runs.push_back(names[i] + "_fds");
        }
    }
    const auto run = run_on_full_disk(mount_point, empty, out, 8, steps);
    ASSERT_TRUE(run.ok()) << run.exit_code << ": " << run.err;
    for (const std::string& run_name : runs) {
        const bool short_of_descriptors = run_name.ends_with("_fds");
        const fs::path target = short_of_descriptors ? tmp / run_name : mount_point / run_name;
        const std::string cause = short_of_descriptors ? "Too many open files" : "No space left on device";
        SCOPED_TRACE(run_name);
        const Step failed = step(out, run_name);
        EXPECT_EQ(failed.rc, 1) << failed.err;
        // The target, then the file below it that could not be written, then why.
        const std::string quoted = std::string("\"").append(target.string());
        const std::size_t at_target = failed.err.find(std::string(" to ").append(quoted).append("\""));
        const std::size_t into_target = failed.err.find(std::string(" into ").append(quoted).append("\""));
        EXPECT_TRUE(at_target != std::string::npos || into_target != std::string::npos) << failed.err;
        EXPECT_NE(failed.err.find(std::string(quoted).append("/")), std::string::npos) << failed.err;
        EXPECT_NE(failed.err.find(cause), std::string::npos) << failed.err;
        EXPECT_FALSE(fs::exists(target));
    }
}

// A removal cut short (the process killed) leaves the marked directory and the record;
// the next command that holds the catalog lock finishes the deletion and drops the
// record, so nothing stays that no command could delete.
TEST(FullDiskRemoval, ARemovalCutShortIsFinishedByTheNextCommand) {
    TempDir tmp;
    TestServer server = TestServer::create(dorvane::testing::TestServerOptions{.start = false});
    const fs::path backups = tmp / "backups";
    const auto made = dorvane_run({"backup", "--direct", "-D", server.data_dir().string(), "-B", backups.string()});
    ASSERT_TRUE(made.ok()) << made.err;
    const auto listed = dorvane_run({"list", "-B", backups.string(), "--json"});
    const auto ids = identifiers(listed.out);
    ASSERT_EQ(ids.size(), 1u);

    // What a killed `remove` leaves: the directory renamed and partly deleted, the
    // record still in the catalog.
    fs::rename(backups / ids[0], backups / (ids[0] + ".removing"));
    fs::remove_all(backups / (ids[0] + ".removing") / "base");

    // Any command that takes the lock, `list` here: the removal was decided, so the
    // record goes too.
    const auto next = dorvane_run({"list", "-B", backups.string(), "--json"});
    EXPECT_TRUE(next.ok()) << next.err;
    EXPECT_TRUE(identifiers(next.out).empty()) << next.out;
    EXPECT_FALSE(fs::exists(backups / (ids[0] + ".removing")));
    EXPECT_FALSE(fs::exists(backups / ids[0]));
    EXPECT_TRUE(identifiers(dorvane_run({"list", "-B", backups.string(), "--json"}).out).empty());
}

}  // namespace
