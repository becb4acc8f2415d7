// `replica` end to end: the program runs as the `postgres` user against a real
// primary, a server started on the directory it made must be a standby that streams
// from the primary and shows rows inserted there afterwards. Around that: the WAL
// fetched inside the base backup, a permanent slot, the default user, a SCRAM role
// whose password holds the password file's special characters, 1 MiB WAL segments, a
// relocated tablespace, and a non-empty target refused before anything is made.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cluster_forms.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::CommandResult;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;

constexpr std::string_view k_tail =
    " sslmode=disable sslcompression=0 gssencmode=disable krbsrvname=postgres target_session_attrs=any";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits until `probe` holds, at most a minute.
template <class Probe>
void wait_for(const TestServer& server, Probe probe, const std::string& what) {
    if (!dorvane::testing::wait_until(probe)) {
        throw std::runtime_error(what + " did not happen:\n" + server.log_text());
    }
}

// The new standby's directory, with a home directory of its own for the invoking user
// (whose password file must stay untouched), all owned by `postgres`.
struct Replica {
    TempDir root{"dorvane-replica-"};
    CommandResult result;

    Replica() {
        fs::create_directories(home());
        dorvane::testing::chown_to_postgres(root.path());
    }
    [[nodiscard]] fs::path data() const { return root / "data"; }
    [[nodiscard]] fs::path home() const { return root / "home"; }
    [[nodiscard]] fs::path pgpass() const { return home() / "pgpass"; }
};

// `dorvane replica` as the `postgres` user, connecting over the primary's socket, with
// a fast checkpoint (a spread one would hold each test up for minutes).
std::unique_ptr<Replica> make_replica(const TestServer& primary, std::vector<std::string> extra,
                                      std::map<std::string, std::string> env = {}) {
    auto replica = std::make_unique<Replica>();
    std::vector<std::string> args{dorvane::testing::dorvane_binary_for_postgres().string(),
                                  "replica",
                                  "-D",
                                  replica->data().string(),
                                  "-h",
                                  primary.socket_dir().string(),
                                  "-p",
                                  std::to_string(primary.port()),
                                  "-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("LANG", "C");
    // runuser sets HOME to the user's own; the password file is named through this.
    env.emplace("PGPASSFILE", replica->pgpass().string());
    replica->result = dorvane::testing::run_as_postgres(args, env);
    return replica;
}

// Starts the standby and waits until it streams from the primary.
TestServer start_standby(std::unique_ptr<Replica> replica) {
    if (!replica->result.ok()) {
        throw std::runtime_error("replica failed: " + replica->result.err);
    }
    TestServer standby = TestServer::adopt(std::move(replica->root));
    standby.start();
    EXPECT_EQ(standby.psql("select pg_is_in_recovery()"), "t");
    wait_for(
        standby,
        [&] { return standby.psql("select coalesce((select status from pg_stat_wal_receiver), '')") == "streaming"; },
        "streaming");
    return standby;
}

// A row inserted on the primary now reaches the standby.
void expect_follows(const TestServer& primary, const TestServer& standby, int id) {
    primary.psql("insert into t values (" + std::to_string(id) + ")");
    wait_for(
        standby,
        [&] { return standby.psql("select count(*) from t where id = " + std::to_string(id)) == "1"; },
        "replay of row " + std::to_string(id));
}

std::string slots(const TestServer& primary) {
    return primary.psql(
        "select coalesce(string_agg(slot_name || ':' || active || ':' || temporary, ',' order by slot_name), '') "
        "from pg_replication_slots");
}

std::string conninfo_line(const std::string& body) { return "primary_conninfo = '" + body + std::string(k_tail) + "'\n"; }

TEST(ReplicaE2e, StandbyWithRelocatedTablespaceFollowsItsPrimary) {
    TestServer primary = TestServer::create();
    TempDir places("dorvane-replica-ts-");
    fs::create_directories(places / "old");
    dorvane::testing::chown_to_postgres(places.path());
    primary.psql("create table t (id int); insert into t values (1)");
    primary.psql("create tablespace ts location '" + (places / "old").string() + "'");
    primary.psql("create table tt (id int) tablespace ts; insert into tt values (7)");
    const std::string oid = primary.psql("select oid from pg_tablespace where spcname = 'ts'");

    auto replica = make_replica(primary, {"-u", "nxd", "-T", (places / "old").string() + "=" + (places / "new").string(),
                                          "-P"});
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    const fs::path data = replica->data();
    EXPECT_EQ(fs::read_symlink(data / "pg_tblspc" / oid), places / "new");
    EXPECT_TRUE(fs::exists(data / "standby.signal"));
    EXPECT_EQ(fs::file_size(data / "standby.signal"), 0U);
    // No password was known: the standby is pointed at the invoking user's file, which
    // nothing created.
    const std::string conf = slurp(data / "nxd.auto.conf");
    const std::string expected_tail = conninfo_line("user=nxd passfile=''" + replica->pgpass().string() +
                                                    "'' host=" + primary.socket_dir().string() +
                                                    " port=" + std::to_string(primary.port()));
    EXPECT_TRUE(conf.ends_with(expected_tail)) << conf;
    EXPECT_FALSE(fs::exists(replica->pgpass()));
    EXPECT_FALSE(fs::exists(data / "dorvane.pgpass"));
    EXPECT_EQ(slots(primary), "");  // the temporary slot went with the command
    // The closing line says where the standby is and how it starts.
    const std::string closing = "pg_ctl -D \"" + data.string() + "\" start\n";
    EXPECT_TRUE(replica->result.err.ends_with(closing)) << replica->result.err;
    EXPECT_NE(replica->result.err.find("The standby is ready in \"" + data.string() + "\""), std::string::npos)
        << replica->result.err;

    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 2);
    EXPECT_EQ(standby.psql("select id from tt"), "7");
}

// A tablespace the server names only in its tablespace map (a path longer than a tar
// header holds, with "=" in it, relocated with `-T old\=...=new`): the standby gets its
// link from the replica, at the place `-T` gave, and no map that would link it back to
// its primary's tablespace. Beside an in-place tablespace, which the server leaves out
// of a backup with its map, the replica is refused, naming both, and leaves nothing.
TEST(ReplicaE2e, TablespacesOfEveryShapeReachTheStandbyAtTheirPlaces) {
    TestServer primary = TestServer::create();
    TempDir places("dorvane-replica-ts-");
    const fs::path far = places / std::string(60, 'l') / "with=sign" / std::string(40, 'p');
    ASSERT_GT(far.native().size(), 99u);
    fs::create_directories(far);
    dorvane::testing::chown_to_postgres(places.path());
    primary.psql("create table t (id int); insert into t values (1)");
    primary.psql("create tablespace ts location '" + far.string() + "'");
    primary.psql("create table tt (id int) tablespace ts; insert into tt values (7)");
    const std::string oid = primary.psql("select oid from pg_tablespace where spcname = 'ts'");

    const fs::path moved = places / "moved=here";
    const std::vector<std::string> options{"-u", "nxd", "-T",
                                           dorvane::testing::mapping_path(far) + "=" +
                                               dorvane::testing::mapping_path(moved)};
    auto replica = make_replica(primary, options);
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    const fs::path data = replica->data();
    EXPECT_EQ(fs::read_symlink(data / "pg_tblspc" / oid), moved);
    EXPECT_FALSE(fs::exists(data / "tablespace_map"));

    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 2);
    EXPECT_EQ(standby.psql("select id from tt"), "7");
    EXPECT_EQ(fs::read_symlink(standby.data_dir() / "pg_tblspc" / oid), moved);
    standby.stop();

    primary.psql("alter system set allow_in_place_tablespaces = on");
    primary.psql("select pg_reload_conf()");
    primary.psql("create tablespace here location ''");
    const std::string here = primary.psql("select oid from pg_tablespace where spcname = 'here'");
    auto refused = make_replica(primary, {"-u", "nxd", "-T",
                                          dorvane::testing::mapping_path(far) + "=" +
                                              dorvane::testing::mapping_path(places / "second")});
    EXPECT_EQ(refused->result.exit_code, 1) << refused->result.err;
    EXPECT_NE(refused->result.err.find("A streamed backup cannot carry both the in-place tablespace \"pg_tblspc/" +
                                       here + "\" and the tablespace at \"" + far.string() + "\""),
              std::string::npos)
        << refused->result.err;
    EXPECT_FALSE(fs::exists(refused->data()));
    EXPECT_FALSE(fs::exists(places / "second"));
    EXPECT_EQ(slots(primary), "");
}

TEST(ReplicaE2e, WalFetchedInsideTheBaseBackupAndNoSlot) {
    TestServer primary = TestServer::create();
    primary.psql("create table t (id int); insert into t values (1)");
    auto replica = make_replica(primary, {"-u", "nxd", "-X", "fetch", "-S", "ignored"});
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    EXPECT_NE(replica->result.err.find("--slotname=ignored option can only be used together with -X stream"),
              std::string::npos);
    EXPECT_EQ(slurp(replica->data() / "nxd.auto.conf").find("primary_slot_name"), std::string::npos);
    EXPECT_EQ(slots(primary), "");
    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 2);
}

TEST(ReplicaE2e, PermanentSlotNamedByTheStandby) {
    TestServer primary = TestServer::create();
    primary.psql("create table t (id int); insert into t values (1)");
    auto replica = make_replica(primary, {"-u", "nxd", "-S", "MySlot"});
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    // Said once: the slot outlives the command and holds WAL on the primary.
    const std::string announced = "The replication slot \"myslot\" is permanent";
    const auto at = replica->result.err.find(announced);
    EXPECT_NE(at, std::string::npos) << replica->result.err;
    EXPECT_EQ(replica->result.err.find(announced, at + 1), std::string::npos);
    EXPECT_TRUE(slurp(replica->data() / "nxd.auto.conf").ends_with("primary_slot_name = 'myslot'\n"));
    EXPECT_EQ(slots(primary), "myslot:false:false");

    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 2);
    EXPECT_EQ(slots(primary), "myslot:true:false");  // the standby holds it; no dorvane_* slot is left
}

TEST(ReplicaE2e, DefaultUserOnOneMebibyteSegments) {
    TestServerOptions options;
    options.wal_segment_size_mb = 1;
    TestServer primary = TestServer::create(options);
    primary.psql("create table t (id int); insert into t select generate_series(1, 1000)");
    primary.psql("select pg_switch_wal()");
    auto replica = make_replica(primary, {});  // no -u: the program's default user
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    EXPECT_NE(slurp(replica->data() / "nxd.auto.conf").find("primary_conninfo = 'user=nxd "), std::string::npos);
    EXPECT_EQ(replica->result.err.find("include nxd.auto.conf"), std::string::npos) << replica->result.err;
    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 1001);
}

// A standby whose configuration does not read nxd.auto.conf would start without its
// primary's address: the replica adds the line, which is all it lacks, and says so.
TEST(ReplicaE2e, AStandbyThatDoesNotReadTheAutoConfIsGivenTheLine) {
    TestServer primary = TestServer::create();
    primary.psql("create table t (id int)");
    const std::string line = "include_if_exists = 'nxd.auto.conf'";
    primary.remove_conf_line(line);
    auto replica = make_replica(primary, {});
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    const std::string conf = (replica->data() / "postgresql.conf").string();
    EXPECT_NE(replica->result.err.find("\"" + conf + "\" did not include nxd.auto.conf"), std::string::npos)
        << replica->result.err;
    EXPECT_NE(replica->result.err.find("This line is added at its end: " + line), std::string::npos)
        << replica->result.err;
    EXPECT_NE(replica->result.err.find("follows its primary once started"), std::string::npos) << replica->result.err;
    EXPECT_TRUE(slurp(replica->data() / "postgresql.conf").ends_with("\n" + line + "\n"));
    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 1);
}

TEST(ReplicaE2e, ScramPasswordReachesTheStandbyOnlyThroughItsOwnPasswordFile) {
    TestServer primary = TestServer::create();
    const std::string password = R"(pa:ss\wo:rd\)";
    primary.create_role("rep", password, dorvane::testing::AuthMethod::ScramSha256);
    primary.psql("create table t (id int); insert into t values (1); grant select on t to rep");

    auto replica = make_replica(primary, {"-u", "rep", "--db-name", "nxd"}, {{"DORVANE_PASSWORD", password}});
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    const fs::path data = replica->data();
    const fs::path password_file = data / "dorvane.pgpass";
    EXPECT_EQ(slurp(password_file), R"(*:*:*:rep:pa\:ss\\wo\:rd\\)" "\n");
    EXPECT_EQ(fs::status(password_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string conf = slurp(data / "nxd.auto.conf");
    EXPECT_TRUE(conf.ends_with(conninfo_line("user=rep passfile=''" + password_file.string() + "'' host=" +
                                             primary.socket_dir().string() + " port=" + std::to_string(primary.port()) +
                                             " dbname=nxd")))
        << conf;
    EXPECT_EQ(conf.find("pa:ss"), std::string::npos);
    EXPECT_EQ(replica->result.err.find("pa:ss"), std::string::npos);
    EXPECT_FALSE(fs::exists(replica->pgpass()));

    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 2);
}

// A password given with -W serves every connection of the replica (SQL, replication,
// WAL stream) and its password file as one from DORVANE_PASSWORD does, although the
// process list shows it masked; the program says once that it was visible.
TEST(ReplicaE2e, PasswordOptionServesEveryConnectionAndWarnsOnce) {
    TestServer primary = TestServer::create();
    const std::string password = "Pw-on-the-line";
    primary.create_role("rep", password, dorvane::testing::AuthMethod::Md5);
    primary.psql("create table t (id int); insert into t values (1); grant select on t to rep");

    auto replica = make_replica(primary, {"-u", "rep", "--db-name", "nxd", "-W", password});
    ASSERT_TRUE(replica->result.ok()) << replica->result.err;
    EXPECT_EQ(slurp(replica->data() / "dorvane.pgpass"), "*:*:*:rep:" + password + "\n");
    const std::string& err = replica->result.err;
    const std::string warning = "[WARN] The password was given on the command line (-W/--password): other local users";
    const auto at = err.find(warning);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
    EXPECT_EQ(err.find(password), std::string::npos) << err;

    TestServer standby = start_standby(std::move(replica));
    expect_follows(primary, standby, 2);
}

TEST(ReplicaE2e, NonEmptyTargetRefusedBeforeAnySlotIsMade) {
    TestServer primary = TestServer::create();
    auto replica = std::make_unique<Replica>();
    fs::create_directories(replica->data());
    std::ofstream(replica->data() / "keep") << "mine";
    dorvane::testing::chown_to_postgres(replica->root.path());
    const auto result = dorvane::testing::run_as_postgres(
        {dorvane::testing::dorvane_binary_for_postgres().string(), "replica", "-D", replica->data().string(), "-h",
         primary.socket_dir().string(), "-p", std::to_string(primary.port()), "-u", "nxd", "-S", "held"},
        {{"LANG", "C"}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("is not a valid directory to restore to (not empty)"), std::string::npos) << result.err;
    EXPECT_EQ(slots(primary), "");
    EXPECT_EQ(slurp(replica->data() / "keep"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(replica->data()), fs::directory_iterator()), 1);
}

TEST(ReplicaE2e, FailurePartWayEndsWithAnErrorAndNoSlot) {
    TestServer primary = TestServer::create();
    // The relocation names no tablespace of the server: the stream is refused after
    // the WAL task made its temporary slot. The new place, claimed at the start as the
    // target is, goes with the target.
    TempDir places("dorvane-replica-places-");
    dorvane::testing::chown_to_postgres(places.path());
    auto replica = make_replica(primary, {"-u", "nxd", "-T", "/no/such/place=" + (places / "elsewhere").string()});
    EXPECT_EQ(replica->result.exit_code, 1);
    EXPECT_NE(replica->result.err.find("Failed to make a server replica"), std::string::npos) << replica->result.err;
    EXPECT_NE(replica->result.err.find("Failed to map a tablespace"), std::string::npos) << replica->result.err;
    EXPECT_FALSE(fs::exists(replica->data() / "standby.signal"));
    EXPECT_FALSE(fs::exists(places / "elsewhere"));
    wait_for(primary, [&] { return slots(primary).empty(); }, "the temporary slot's removal");
}

}  // namespace
