// What a backups directory holds stays its owner's, as administrators run the program:
// nothing any command writes there is open to other users whatever the umask; a run
// by root (by hand, from root's cron) leaves everything to the directory's owner, who
// then backs up, lists and restores as before; a run by another user is refused
// before it writes, naming the owner and the command to run; and a link planted at
// "wal" receives nothing.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/archive_file/archive_functions.hpp"
#include "subcommands/backup/backup_wal.hpp"
#include "subcommands/restore/restore_wal.hpp"
#include "support/archiving_source.hpp"
#include "support/files.hpp"
#include "support/restored_cluster.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::ArchivingSource;
using dorvane::testing::CommandResult;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;

uid_t postgres_uid() {
    const struct ::passwd* entry = ::getpwnam("postgres");
    if (entry == nullptr) {
        throw std::runtime_error("no user postgres");
    }
    return entry->pw_uid;
}

// Runs the program with the file-creation mask `mask`, as root or as `postgres`.
CommandResult run_with_umask(mode_t mask, const std::vector<std::string>& args, bool as_postgres = false) {
    std::vector<std::string> argv{"/bin/sh", "-c", fmt::format("umask {:03o}; exec \"$@\"", mask), "sh",
                                  dorvane::testing::dorvane_binary_for_postgres().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::map<std::string, std::string> env{{"LANG", "C"}, {"TZ", "UTC"}};
    return as_postgres ? dorvane::testing::run_as_postgres(argv, env) : dorvane::testing::run_command(argv, env);
}

// Every entry at or below `dir` that another user could read, or wider than a
// directory's 0750 or a file's 0640, with its mode.
std::vector<std::string> open_entries(const fs::path& dir) {
    std::vector<std::string> found;
    const auto check = [&](const fs::path& path) {
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return;
        }
        const mode_t widest = S_ISDIR(st.st_mode) ? 0750 : 0640;
        if ((st.st_mode & 07777 & ~widest) != 0) {
            found.push_back(fmt::format("{} {:04o}", path.string(), st.st_mode & 07777));
        }
    };
    check(dir);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        check(entry.path());
    }
    return found;
}

// Every entry at or below `dir` that does not belong to `owner`.
std::vector<std::string> foreign_entries(const fs::path& dir, uid_t owner) {
    std::vector<std::string> found;
    const auto check = [&](const fs::path& path) {
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_uid != owner) {
            found.push_back(fmt::format("{} uid {}", path.string(), st.st_uid));
        }
    };
    check(dir);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        check(entry.path());
    }
    return found;
}

// A segment the server has just finished, copied to `to` with mode 0644 (a copy that
// kept the source's mode would be readable by everyone); its name, under which
// `backup-wal` takes it.
std::string copy_segment(const TestServer& server, const fs::path& to) {
    server.psql("select pg_logical_emit_message(false, 'dorvane', 'a record, so that the switch ends a segment')");
    const std::string name = server.psql("select pg_walfile_name(pg_switch_wal())");
    fs::copy_file(server.data_dir() / "pg_wal" / name, to);
    fs::permissions(to, static_cast<fs::perms>(0644));
    return name;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each command, with the common umask 022 and with 077, leaves no entry of the
// backups directory open to other users: the directory itself, "wal", the catalog,
// every backup's directories and files (plain copies, archives, "archive_info",
// "backup_label", streamed WAL) and the WAL files stored by hand.
TEST(BackupsAccessE2e, NothingWrittenIsOpenToOthersWhateverTheUmask) {
    TestServer server = TestServer::create();
    server.psql("create table t as select g as id, md5(g::text) as v from generate_series(1, 2000) g");
    const auto conn = dorvane::testing::connection_options(server);
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        TempDir tmp;
        const fs::path backups = tmp / "backups";
        const fs::path segment = tmp / "segment";
        const fs::path next_segment = tmp / "next_segment";
        const std::string segment_name = copy_segment(server, segment);
        const std::string next_name = copy_segment(server, next_segment);
        fs::create_directories(tmp / "pg_wal");
        const std::string b = backups.string();
        const std::vector<std::string> direct{"backup", "--direct", "-f", "-D", server.data_dir().string(), "-B", b};
        const std::vector<std::string> streamed{"backup", "-f", "-B", b};
        struct Step {
            std::string name;
            std::vector<std::string> args;
        };
        std::vector<Step> steps{
            {"direct backup", with(direct, conn)},
            {"direct compressed backup", with(with(direct, conn), {"-c"})},
            {"streamed backup", with(streamed, conn)},
            {"streamed compressed backup", with(with(streamed, conn), {"-c"})},
            {"backup-wal", {"backup-wal", "-p", segment.string(), "-f", segment_name, "-B", b}},
            {"backup-wal -c", {"backup-wal", "-c", "-p", next_segment.string(), "-f", next_name, "-B", b}},
            {"restore-wal", {"restore-wal", "-f", (backups / "wal" / next_name).string(), "-p",
                             (tmp / "pg_wal" / "RECOVERYXLOG").string()}},
            {"list", {"list", "-B", b}},
        };
        for (const Step& step : steps) {
            const auto r = run_with_umask(mask, step.args);
            ASSERT_EQ(r.exit_code, 0) << step.name << " umask " << mask << ": " << r.err;
            EXPECT_EQ(open_entries(backups), std::vector<std::string>{}) << step.name << " umask " << mask;
        }
        // The commands that work on one backup: validation, then removal.
        const std::string id = dorvane::testing::newest_backup(backups).identifier().text();
        for (const Step& step : std::vector<Step>{{"validate", {"validate", "-B", b, "-i", id}},
                                                  {"remove", {"remove", "-B", b, "-i", id, "-y"}}}) {
            const auto r = run_with_umask(mask, step.args);
            ASSERT_EQ(r.exit_code, 0) << step.name << " umask " << mask << ": " << r.err;
            EXPECT_EQ(open_entries(backups), std::vector<std::string>{}) << step.name << " umask " << mask;
        }
        struct ::stat restored {};
        ASSERT_EQ(::stat((tmp / "pg_wal" / "RECOVERYXLOG").c_str(), &restored), 0);
        EXPECT_EQ(restored.st_mode & 07777, 0600u);
    }
}

// Root's run (umask 077, as from cron) into the server user's backups directory
// leaves everything it wrote to that user: the server's own archiving goes on, and the
// user's next backup, list and restore work; the copy root restores belongs to that
// user too.
TEST(BackupsAccessE2e, ARootRunLeavesTheBackupsToTheirOwner) {
    ArchivingSource source;
    source.server.psql("create table t as select g as id, md5(g::text) as v from generate_series(1, 5000) g");
    const fs::path backups = source.backups();
    const std::string b = backups.string();
    const std::string data = source.server.data_dir().string();
    const auto conn = dorvane::testing::connection_options(source.server);
    const uid_t postgres = postgres_uid();
    TempDir tmp;
    const std::string segment_name = copy_segment(source.server, tmp / "segment");

    const auto by_root = run_with_umask(077, with({"backup", "--direct", "-f", "-D", data, "-B", b}, conn));
    ASSERT_EQ(by_root.exit_code, 0) << by_root.err;
    const auto wal_by_root = run_with_umask(
        077, {"backup-wal", "-c", "-p", (tmp / "segment").string(), "-f", segment_name, "-B", b});
    ASSERT_EQ(wal_by_root.exit_code, 0) << wal_by_root.err;
    EXPECT_EQ(foreign_entries(backups, postgres), std::vector<std::string>{});
    const auto rooted = dorvane::testing::newest_backup(backups);
    source.archive_current_wal();
    EXPECT_EQ(source.server.psql("select failed_count from pg_stat_archiver"), "0") << source.server.log_text();

    // The owner's own runs.
    const auto by_owner = run_with_umask(022, with({"backup", "--direct", "-f", "-D", data, "-B", b}, conn), true);
    ASSERT_EQ(by_owner.exit_code, 0) << by_owner.err;
    const auto listed = run_with_umask(022, {"list", "-B", b}, true);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find(rooted.identifier().text()), std::string::npos) << listed.out;
    TempDir owners("dorvane-restored-");
    dorvane::testing::chown_to_postgres(owners.path());
    const auto restored =
        run_with_umask(077, {"restore", "-B", b, "-i", rooted.identifier().text(), "-D", (owners / "data").string()},
                       true);
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    TestServer copy = dorvane::testing::start_restored(std::move(owners));
    EXPECT_EQ(dorvane::testing::table_fingerprint(copy), dorvane::testing::table_fingerprint(source.server));

    // Root's restore gives the copy to the owner of the backups.
    TempDir roots("dorvane-restored-");
    const auto root_restore =
        run_with_umask(077, {"restore", "-B", b, "-i", rooted.identifier().text(), "-D", (roots / "data").string()});
    ASSERT_EQ(root_restore.exit_code, 0) << root_restore.err;
    EXPECT_EQ(foreign_entries(roots / "data", postgres), std::vector<std::string>{});
    EXPECT_EQ(foreign_entries(backups, postgres), std::vector<std::string>{});
}

// A user who neither owns the backups directory nor runs as root is refused before
// anything is written, told whose the directory is and what to run; a permission
// error on a catalog left by root names its owner the same way.
TEST(BackupsAccessE2e, AnotherUsersRunIsRefusedNamingTheOwner) {
    TempDir tmp;
    fs::permissions(tmp.path(), static_cast<fs::perms>(0755));
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);
    fs::permissions(backups, static_cast<fs::perms>(0755));
    const std::string b = backups.string();
    const fs::path segment = tmp / "segment";
    dorvane::testing::write_file(segment, std::string(1024, 'w'));
    fs::permissions(segment, static_cast<fs::perms>(0644));
    // A catalog only root may read, as a root run with umask 077 used to leave it.
    ASSERT_EQ(run_with_umask(077, {"backup-wal", "-p", segment.string(), "-f", "00000002.history", "-B", b}).exit_code,
              0);
    dorvane::testing::write_file(backups / "catalog.json",
                                 R"({"catalog_dir": {"inner": ")" + b + R"("}, "backups": {}, "dorvane_version": "1.0.0"})");
    fs::permissions(backups / "catalog.json", static_cast<fs::perms>(0600));
    const auto before = fs::last_write_time(backups / "wal");

    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The advice is root's fix for the user the command runs as, never a run as root
    // (nor as whoever owns what is in the way); a place still to be made is named as
    // such, with the directory above it that is in the way.
    const fs::path rootish = tmp / "root-only";
    fs::create_directories(rootish);
    fs::permissions(rootish, static_cast<fs::perms>(0755));
    const std::string missing = (rootish / "backups").string();
    const std::vector<Case> cases{
        {{"backup-wal", "-p", segment.string(), "-f", "00000003.history", "-B", b}, fmt::format("chown -R postgres: \"{}\"", b)},
        {{"remove", "-B", b, "--prune", "-y"}, "belongs to the user root"},
        {{"list", "-B", b},
         fmt::format("\"{}\" belongs to the user root, while this command runs as postgres",
                     (backups / "catalog.json").string())},
        {{"list", "-B", b}, fmt::format("chown postgres: \"{}\"", (backups / "catalog.json").string())},
        {{"backup", "-B", missing, "-f", "-D", "/nonexistent"},
         fmt::format("the nearest existing directory, \"{}\", belongs to the user root", rootish.string())},
        {{"backup", "-B", missing, "-f", "-D", "/nonexistent"}, fmt::format("install -d -o postgres \"{}\"", missing)},
    };
    for (const Case& c : cases) {
        const auto r = run_with_umask(022, c.args, true);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("sudo"), std::string::npos) << c.args[0] << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(backups / "wal" / "00000003.history"));
    EXPECT_EQ(fs::last_write_time(backups / "wal"), before);
}

// Root restores from the backups of another user (nobody's, readable by the server's
// group) into a target prepared for the server's user: every entry of the copy is
// that user's, the target is 0700, the last line says whose the copy is and
// gives no chown advice, and the server starts on it.
TEST(BackupsAccessE2e, ARootRestoreGivesTheCopyToTheOwnerOfItsTarget) {
    ArchivingSource source;
    source.server.psql("create table t as select g as id, md5(g::text) as v from generate_series(1, 3000) g");
    const auto backup = source.backup();
    source.archive_current_wal();
    const fs::path backups = source.backups();
    ASSERT_TRUE(dorvane::testing::run_command({"chown", "-R", "nobody:postgres", backups.string()}).ok());
    // The server's archiving made "wal" with its own umask: its group reads it too now.
    ASSERT_TRUE(dorvane::testing::run_command({"chmod", "-R", "g+rX", (backups / "wal").string()}).ok());
    TempDir root("dorvane-restored-");
    const fs::path data = root / "data";
    fs::create_directories(data);
    dorvane::testing::chown_to_postgres(data);
    fs::permissions(data, static_cast<fs::perms>(0700));

    const auto restored =
        run_with_umask(022, {"restore", "-B", backups.string(), "-i", backup.identifier().text(), "-D", data.string()});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(foreign_entries(data, postgres_uid()), std::vector<std::string>{});
    struct ::stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(restored.err.find("which belongs to the user postgres"), std::string::npos) << restored.err;
    EXPECT_EQ(restored.err.find("chown"), std::string::npos) << restored.err;
    // The backups stay their owner's.
    EXPECT_EQ(foreign_entries(backups, ::getpwnam("nobody")->pw_uid), std::vector<std::string>{});
    TestServer copy = dorvane::testing::start_restored(std::move(root));
    EXPECT_EQ(dorvane::testing::table_fingerprint(copy), dorvane::testing::table_fingerprint(source.server));
}

// A link at "catalog.json" to a file only root may read: root's `list` and `restore`
// refuse it, and nothing of that file reaches their output.
TEST(BackupsAccessE2e, ALinkAtTheCatalogIsNotFollowed) {
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    fs::create_directories(backups);
    dorvane::testing::chown_to_postgres(backups);
    const fs::path secret = tmp / "secret";
    dorvane::testing::write_file(secret, "Qroot-only-text\n");
    fs::permissions(secret, static_cast<fs::perms>(0600));
    fs::create_symlink(secret, backups / "catalog.json");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "-B", backups.string()},
          std::vector<std::string>{"restore", "-B", backups.string(), "-i", "X", "-D", (tmp / "data").string()}}) {
        const auto r = run_with_umask(022, args);
        EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("catalog.json"), std::string::npos) << args[0] << ": " << r.err;
        for (const std::string_view shown : {"root-only", "'Q'", "`Q`", "\"Q\""}) {
            EXPECT_EQ(r.err.find(shown), std::string::npos) << args[0] << ": " << r.err;
            EXPECT_EQ(r.out.find(shown), std::string::npos) << args[0] << ": " << r.out;
        }
        EXPECT_TRUE(fs::is_symlink(backups / "catalog.json"));
    }
    EXPECT_FALSE(fs::exists(tmp / "data"));
}

// Every entry of `dir` with its mode, for messages.
std::string modes_of(const fs::path& dir) {
    std::string shown;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct ::stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0) {
            shown += fmt::format("{} {:04o}\n", entry.path().string(), st.st_mode & 07777);
        }
    }
    return shown;
}

// Checks a copy entry by entry: the data directory 0700, or 0750 for a cluster that
// gives its group access; nothing (but the links) open to other users; the files the
// program writes 0600, or for such a cluster at most 0640 (the group may read them).
void expect_private_copy(const fs::path& data, bool group, const std::vector<std::string>& written) {
    struct ::stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, group ? 0750u : 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) {
            continue;
        }
        EXPECT_EQ(st.st_mode & 0007, 0u) << entry.path() << " " << fmt::format("{:04o}", st.st_mode & 07777);
    }
    for (const std::string& name : written) {
        ASSERT_EQ(::lstat((data / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        if (group) {
            EXPECT_EQ(st.st_mode & 07777 & ~0040u, 0600u) << name << fmt::format(" {:04o}", st.st_mode & 07777);
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name << fmt::format(" {:04o}", st.st_mode & 07777);
        }
    }
}

// Restores and replicas into a missing target, under the file-creation masks 000, 022
// and 077, of a cluster with and without group access: the copy is as private as the
// cluster it came from.
TEST(BackupsAccessE2e, ACopyIsPrivateWhateverTheUmask) {
    for (const bool group : {false, true}) {
        dorvane::testing::TestServerOptions options;
        options.group_access = group;
        TestServer server = TestServer::create(options);
        // The stand-in's version file, as the server would have made it: a copy keeps
        // the modes of its cluster's files.
        fs::permissions(server.data_dir() / "NXD_VERSION", static_cast<fs::perms>(group ? 0640 : 0600));
        const auto conn = dorvane::testing::connection_options(server);
        const fs::path backups = dorvane::testing::postgres_backups_dir(server, "backups");
        const auto made = dorvane::testing::stream_backup(server, backups);
        ASSERT_TRUE(made.ok()) << made.err;
        const auto backup = dorvane::testing::newest_backup(backups);
        for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
            SCOPED_TRACE(fmt::format("group access {}, umask {:03o}", group, mask));
            TempDir tmp("dorvane-private-");
            const fs::path restored = tmp / "restored";
            const auto r = run_with_umask(
                mask, {"restore", "-B", backups.string(), "-i", backup.identifier().text(), "-D", restored.string()});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            expect_private_copy(restored, group, {"dorvane.conf", "nxd.auto.conf", "recovery.signal"});
            const fs::path standby = tmp / "standby";
            const auto s = run_with_umask(mask, with({"replica", "-D", standby.string(), "-f", "-X", "fetch"}, conn));
            ASSERT_EQ(s.exit_code, 0) << s.err;
            expect_private_copy(standby, group, {"nxd.auto.conf", "standby.signal"});
            if (HasFailure()) {
                ADD_FAILURE() << modes_of(restored) << modes_of(standby);
                return;
            }
        }
    }
}

// "wal" replaced by a link to a directory another user can write: neither command
// goes through it, whatever form the file has.
TEST(BackupsAccessE2e, ALinkAtWalReceivesNothing) {
    namespace backup_wal = dorvane::subcommands::backup::backup_wal;
    namespace restore_wal = dorvane::subcommands::restore::restore_wal;
    namespace archive_functions = dorvane::files::archive_file::archive_functions;
    constexpr const char* k_segment = "000000010000000000000003";
    TempDir tmp;
    const fs::path backups = tmp / "backups";
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(backups);
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, static_cast<fs::perms>(01777));
    fs::create_directory_symlink(elsewhere, backups / "wal");
    const fs::path segment = tmp / "segment";
    dorvane::testing::write_file(segment, std::string(8192, 's'));

    for (const bool compress : {false, true}) {
        const auto stored = backup_wal::BackupWalOpt{segment, k_segment, backups, compress, std::nullopt}.backup_wal();
        EXPECT_FALSE(stored.has_value()) << "compress " << compress;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "compress " << compress;
    }

    // What was put there is not handed to the server either.
    fs::copy_file(segment, elsewhere / k_segment);
    fs::create_directories(tmp / "pg_wal");
    const fs::path destination = tmp / "pg_wal" / "RECOVERYXLOG";
    const auto restore = [&] {
        return restore_wal::RestoreWalOpt{destination, backups / "wal" / k_segment}.restore_wal();
    };
    EXPECT_FALSE(restore().has_value());
    ASSERT_TRUE(archive_functions::compress_wal(segment, k_segment, elsewhere).has_value());
    EXPECT_FALSE(restore().has_value());
    EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
