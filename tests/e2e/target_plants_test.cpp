// Someone who can write into a target while `restore` or `replica` fills it (after its
// empty-target check) plants, as soon as the target's first entry appears, a hard link
// to a file outside, a symbolic link to it, or a FIFO at each name the command writes
// last (the signal file, the server's automatic settings, the restore's own settings).
// The command must end without waiting, leave the file outside as it was (its text and
// its single name), and the copy must start and hold the source's rows. The same
// plants in a new backup directory as `backup` fills it must fail the backup, naming
// the entry; never lead outside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"
#include "support/files.hpp"
#include "support/restored_cluster.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::CommandResult;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

enum class Plant { HardLink, SymbolicLink, Fifo };

const char* plant_name(Plant plant) {
    switch (plant) {
        case Plant::HardLink:
            return "hard link";
        case Plant::SymbolicLink:
            return "symbolic link";
        case Plant::Fifo:
            return "FIFO";
    }
    return "";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The file outside the target that the plants lead to, and what it holds.
constexpr std::string_view k_outside_text = "# a file outside the target\n";

// Where a planter plants: into a target, in place of whatever the command already
// wrote at a name; or into the first backup directory that appears in a backups
// directory, only at names still free (a backup's own file is never swapped for a
// plant there: what a finished backup holds must be what it wrote).
enum class Into { Target, NewBackup };

// The first backup directory in `backups`: a directory but the WAL's and one being
// removed; empty when there is none yet.
fs::path new_backup_dir(const fs::path& backups) {
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(ec) && !it->is_symlink(ec) && name != "wal" && !name.ends_with(".removing")) {
            return it->path();
        }
    }
    return {};
}

// Waits on its own thread for the target's first entry, then plants one entry per
// name. Should the command still run a minute later, every planted FIFO is opened
// for reading and writing (which wakes anything waiting in an open of it) and the
// run counts as hung.
class Planter {
public:
    Planter(fs::path target, fs::path outside, std::vector<std::pair<std::string, Plant>> plants,
            Into into = Into::Target)
        : target_(std::move(target)), outside_(std::move(outside)), plants_(std::move(plants)), into_(into) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~Planter() { finish(); }

    // Called once the command has ended.
    void finish() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    [[nodiscard]] bool planted() const { return planted_; }
    [[nodiscard]] bool hung() const { return hung_; }
    // Read once the command has ended: the directory planted into and the names
    // planted there (with `Into::NewBackup`, those the backup had not made yet).
    [[nodiscard]] const fs::path& planted_dir() const { return dir_; }
    [[nodiscard]] const std::vector<std::string>& planted_names() const { return names_; }

private:
    void run(const std::stop_token& stop) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            std::error_code ec;
            const fs::path dir = into_ == Into::NewBackup ? new_backup_dir(target_) : target_;
            if (!dir.empty() && fs::is_directory(dir, ec) && !fs::is_empty(dir, ec) && !ec) {
                dir_ = dir;
                break;
            }
            if (stop.stop_requested() || std::chrono::steady_clock::now() > give_up) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (const auto& [name, plant] : plants_) {
            const fs::path at = dir_ / name;
            std::error_code ec;
            if (into_ == Into::Target) {
                fs::remove(at, ec);  // what the command may have written there already
            }
            switch (plant) {
                case Plant::HardLink:
                    fs::create_hard_link(outside_, at, ec);
                    break;
                case Plant::SymbolicLink:
                    fs::create_symlink(outside_, at, ec);
                    break;
                case Plant::Fifo:
                    if (::mkfifo(at.c_str(), 0666) != 0) {
                        ec = std::error_code(errno, std::generic_category());
                    }
                    break;
            }
            if (ec && into_ == Into::NewBackup && ec == std::errc::file_exists) {
                continue;  // the backup wrote that name first
            }
            if (ec) {
                return;  // the command already moved past; `planted` stays false
            }
            names_.push_back(name);
        }
        planted_ = true;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!stop.stop_requested()) {
            if (std::chrono::steady_clock::now() > limit) {
                hung_ = true;
                for (const auto& [name, plant] : plants_) {
                    if (plant == Plant::Fifo) {
                        const int fd = ::open((dir_ / name).c_str(), O_RDWR | O_NONBLOCK);
                        if (fd >= 0) {
                            ::close(fd);
                        }
                    }
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fs::path target_;
    fs::path outside_;
    std::vector<std::pair<std::string, Plant>> plants_;
    Into into_;
    fs::path dir_;
    std::vector<std::string> names_;
    std::atomic<bool> planted_{false};
    std::atomic<bool> hung_{false};
    std::jthread thread_;
};

// The plants of round `round`: each kind at each name over three rounds.
std::vector<std::pair<std::string, Plant>> rotation(const std::vector<std::string>& names, int round) {
    const Plant kinds[] = {Plant::HardLink, Plant::SymbolicLink, Plant::Fifo};
    std::vector<std::pair<std::string, Plant>> plants;
    for (std::size_t i = 0; i < names.size(); ++i) {
        plants.emplace_back(names[i], kinds[(i + static_cast<std::size_t>(round)) % 3]);
    }
    return plants;
}

std::string describe(const std::vector<std::pair<std::string, Plant>>& plants) {
    std::string text;
    for (const auto& [name, plant] : plants) {
        text += name + ": " + plant_name(plant) + "; ";
    }
    return text;
}

// The file outside is as it was: its text, its mode and no other name.
void expect_outside_untouched(const fs::path& outside) {
    EXPECT_EQ(slurp(outside), k_outside_text);
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

// Every planted name now holds a regular file of the target alone.
void expect_own_files(const fs::path& target, const std::vector<std::pair<std::string, Plant>>& plants) {
    for (const auto& [name, plant] : plants) {
        const fs::path at = target / name;
        if (!fs::exists(fs::symlink_status(at))) {
            continue;  // a name the command did not need this time
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << name;
        EXPECT_EQ(fs::hard_link_count(at), 1u) << name;
        EXPECT_NE(slurp(at), k_outside_text) << name;
    }
}

TEST(TargetPlantsE2e, RestoreOfPlainAndCompressedBackupsWritesOnlyIntoTheTarget) {
    dorvane::testing::ArchivingSource source;
    source.server.psql("create table t (id int); insert into t select generate_series(1, 20000)");
    const std::string expected = dorvane::testing::table_fingerprint(source.server);
    const auto plain = source.backup();
    const auto compressed = source.backup({"-c"});
    source.archive_current_wal();

    TempDir places("dorvane-plants-");
    const fs::path outside = places / "outside" / "settings";
    fs::create_directories(outside.parent_path());
    const std::vector<std::string> names = {"recovery.signal", "nxd.auto.conf", "dorvane.conf"};
    int run = 0;
    for (const auto* backup : {&plain, &compressed}) {
        for (int round = 0; round < 3; ++round) {
            const auto plants = rotation(names, round);
            SCOPED_TRACE(backup->identifier().text() + ": " + describe(plants));
            dorvane::testing::write_file(outside, k_outside_text);
            TempDir root("dorvane-planted-");
            const fs::path data = root / "data";
            Planter planter(data, outside, plants);
            const CommandResult restored = dorvane::testing::dorvane_run(
                {"restore", "-B", source.backups().string(), "-i", backup->identifier().text(), "-D", data.string()});
            planter.finish();
            ++run;
            EXPECT_FALSE(planter.hung()) << "the restore waited on a planted FIFO";
            ASSERT_TRUE(restored.ok()) << restored.err;
            EXPECT_TRUE(planter.planted()) << "the restore ended before anything was planted";
            expect_outside_untouched(outside);
            expect_own_files(data, plants);
            EXPECT_TRUE(fs::exists(data / "recovery.signal"));
            EXPECT_NE(slurp(data / "nxd.auto.conf").find("include = 'dorvane.conf'"), std::string::npos);
            TestServer server = dorvane::testing::start_restored(std::move(root));
            EXPECT_EQ(dorvane::testing::table_fingerprint(server), expected);
        }
    }
    EXPECT_EQ(run, 6);
}

TEST(TargetPlantsE2e, ReplicaWritesOnlyIntoTheTarget) {
    TestServer primary = TestServer::create();
    primary.psql("create table t (id int); insert into t select generate_series(1, 20000)");
    const std::string expected = dorvane::testing::table_fingerprint(primary);

    TempDir places("dorvane-plants-");
    const fs::path outside = places / "outside" / "settings";
    fs::create_directories(outside.parent_path());
    // The standby's signal, its settings and the password file of a known password.
    const std::vector<std::string> names = {"standby.signal", "nxd.auto.conf", "dorvane.pgpass"};
    for (int round = 0; round < 3; ++round) {
        const auto plants = rotation(names, round);
        SCOPED_TRACE(describe(plants));
        dorvane::testing::write_file(outside, k_outside_text);
        TempDir root("dorvane-planted-replica-");
        dorvane::testing::chown_to_postgres(root.path());
        const fs::path data = root / "data";
        Planter planter(data, outside, plants);
        std::vector<std::string> args{dorvane::testing::dorvane_binary_for_postgres().string(),
                                      "replica",
                                      "-D",
                                      data.string(),
                                      "-h",
                                      primary.socket_dir().string(),
                                      "-p",
                                      std::to_string(primary.port()),
                                      "-u",
                                      "nxd",
                                      "-f",
                                      "-X",
                                      "fetch"};
        const CommandResult made =
            dorvane::testing::run_as_postgres(args, {{"LANG", "C"}, {"DORVANE_PASSWORD", "not checked"}});
        planter.finish();
        EXPECT_FALSE(planter.hung()) << "the replica waited on a planted FIFO";
        ASSERT_TRUE(made.ok()) << made.err;
        EXPECT_TRUE(planter.planted()) << "the replica ended before anything was planted";
        expect_outside_untouched(outside);
        expect_own_files(data, plants);
        EXPECT_NE(slurp(data / "nxd.auto.conf").find("primary_conninfo"), std::string::npos);
        TestServer standby = TestServer::adopt(std::move(root));
        standby.start();
        EXPECT_EQ(standby.psql("select pg_is_in_recovery()"), "t");
        EXPECT_EQ(dorvane::testing::table_fingerprint(standby), expected);
    }
}

// Runs `script` as `postgres` in /bin/sh on a thread of its own, as the owner of a
// target (or of the backups) would run a process beside root's restore, until
// `finish`; the script sees the file "$STOP" appear then.
class OwnersProcess {
public:
    OwnersProcess(const fs::path& dir, std::string script) : stop_(dir / "stop") {
        thread_ = std::thread([this, script = std::move(script)] {
            result_ = dorvane::testing::run_as_postgres({"/bin/sh", "-c", script}, {{"STOP", stop_.string()}});
        });
    }
    ~OwnersProcess() { finish(); }
    const CommandResult& finish() {
        if (thread_.joinable()) {
            dorvane::testing::write_file(stop_, "");
            thread_.join();
        }
        return result_;
    }

private:
    fs::path stop_;
    std::thread thread_;
    CommandResult result_;
};

// Who owns `path` itself (a link not followed).
uid_t owner_of(const fs::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// Root restores into a target prepared for `postgres` while a process of `postgres`
// plants, as soon as it can: a link to a directory of root's in the copy's
// "pg_tblspc", the copy's "pg_tblspc" swapped for one of its own holding such a link,
// or the place `-T` gives a tablespace swapped for such a link. Whatever the restore
// makes of it, root's directory and its file stay root's: root hands over only what
// it made, through the descriptors it made it with.
TEST(TargetPlantsE2e, ARootRestoreGivesAwayNothingTheOwnerPlants) {
    dorvane::testing::ArchivingSource source;
    const fs::path location = source.server.root() / "tablespace";
    fs::create_directories(location);
    dorvane::testing::chown_to_postgres(location);
    source.server.psql("create tablespace ts location '" + location.string() + "'");
    source.server.psql("create table in_ts tablespace ts as select g from generate_series(1, 500) g");
    const auto backup = source.backup();

    struct Case {
        const char* name;
        const char* script;  // $D the target, $T the tablespace's place, $V root's directory
    };
    const Case cases[] = {
        {"a link planted in the copy's pg_tblspc",
         R"(while [ ! -e "$STOP" ]; do
              if [ -d "$D/pg_tblspc" ]; then ln -s "$V" "$D/pg_tblspc/99999" && break; fi; sleep 0.005; done)"},
        {"the copy's pg_tblspc swapped",
         R"(while [ ! -e "$STOP" ]; do
              if [ -d "$D/pg_tblspc" ] && mv "$D/pg_tblspc" "$D/old_tblspc"; then
                mkdir "$D/pg_tblspc" && ln -s "$V" "$D/pg_tblspc/99999"; break; fi; sleep 0.005; done)"},
        {"the tablespace's place swapped",
         R"(while [ ! -e "$STOP" ]; do
              if [ -d "$T" ] && mv "$T" "$T.moved"; then ln -s "$V" "$T"; break; fi; sleep 0.005; done)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("dorvane-owner-plants-");
        const fs::path victim = root / "victim";
        fs::create_directories(victim);
        dorvane::testing::write_file(victim / "secret", "root's");
        const fs::path data = root / "data";
        const fs::path places = root / "places";
        const fs::path place = places / "ts";
        // As the README prepares them: the target and the places' parent the server user's.
        fs::create_directories(data);
        fs::create_directories(places);
        dorvane::testing::chown_to_postgres(data);
        dorvane::testing::chown_to_postgres(places);
        fs::permissions(data, static_cast<fs::perms>(0700));
        fs::permissions(root.path(), static_cast<fs::perms>(0755));
        const std::string script = "D='" + data.string() + "' T='" + place.string() + "' V='" + victim.string() +
                                   "'\n" + c.script;
        OwnersProcess planter(root.path(), script);
        const CommandResult restored = dorvane::testing::dorvane_run(
            {"restore", "-B", source.backups().string(), "-i", backup.identifier().text(), "-D", data.string(), "-T",
             location.string() + "=" + place.string()});
        planter.finish();
        EXPECT_EQ(owner_of(victim), 0u) << restored.err;
        EXPECT_EQ(owner_of(victim / "secret"), 0u) << restored.err;
        EXPECT_EQ(dorvane::testing::read_file(victim / "secret"), "root's");
    }
}

// A direct backup (plain and compressed) and a streamed one, each with plants at the
// names it writes last: the label the server returns, the archive's index, small
// files of the data directory. A direct backup refuses the first plant it meets and
// names it; a streamed one unpacks through a tree that replaces it. Either way the
// file outside stays as it was, and a backup that is `Done` restores and starts with
// the source's rows.
TEST(BackupPlantsE2e, ABackupWritesOnlyIntoItsNewDirectory) {
    dorvane::testing::ArchivingSource source;
    source.server.psql("create table t (id int); insert into t select generate_series(1, 20000)");
    const std::string expected = dorvane::testing::table_fingerprint(source.server);
    TempDir places("dorvane-backup-plants-");
    const fs::path outside = places / "outside" / "settings";
    fs::create_directories(outside.parent_path());
    struct Case {
        const char* name;
        std::vector<std::string> options;  // of a direct backup; none: streamed
        std::vector<std::string> names;
        bool refused;  // a plant met fails the backup
    };
    const Case cases[] = {
        {"direct", {"--direct"}, {"backup_label", "PG_VERSION", "pg_ident.conf"}, true},
        {"direct compressed", {"--direct", "-c"}, {"backup_label", "archive_info"}, true},
        {"streamed", {}, {"backup_label", "PG_VERSION", "pg_ident.conf"}, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        const auto plants = rotation(c.names, round++);
        SCOPED_TRACE(std::string(c.name) + ": " + describe(plants));
        dorvane::testing::write_file(outside, k_outside_text);
        const fs::path backups =
            dorvane::testing::postgres_backups_dir(source.server, "plants-" + std::to_string(round));
        Planter planter(backups, outside, plants, Into::NewBackup);
        CommandResult made;
        if (c.options.empty()) {
            made = dorvane::testing::stream_backup(source.server, backups);
        } else {
            std::vector<std::string> args{"backup", "-B", backups.string(), "-D", source.server.data_dir().string(),
                                          "-h", source.server.socket_dir().string(), "-p",
                                          std::to_string(source.server.port()), "-u", "nxd", "-f"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            made = dorvane::testing::dorvane_run(args);
        }
        planter.finish();
        EXPECT_FALSE(planter.hung()) << "the backup waited on a planted FIFO";
        ASSERT_TRUE(planter.planted()) << "the backup ended before anything was planted: " << made.err;
        ASSERT_FALSE(planter.planted_names().empty()) << "the backup wrote every name first";
        expect_outside_untouched(outside);
        if (!made.ok()) {
            EXPECT_TRUE(c.refused) << made.err;
            bool named = false;
            for (const std::string& name : planter.planted_names()) {
                named = named || made.err.find((planter.planted_dir() / name).string()) != std::string::npos;
            }
            EXPECT_TRUE(named) << made.err;
            continue;
        }
        EXPECT_FALSE(c.refused) << "a planted entry was written through";
        const auto backup = dorvane::testing::newest_backup(backups);
        EXPECT_TRUE(backup.status().is_done());
        expect_own_files(planter.planted_dir(), plants);
        TestServer restored = dorvane::testing::restore_and_start(backups, backup);
        EXPECT_EQ(dorvane::testing::table_fingerprint(restored), expected);
    }
}

}  // namespace
