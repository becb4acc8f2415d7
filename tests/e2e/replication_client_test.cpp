// The replication link against a real server: replication connections of both kinds,
// trust and SCRAM, IDENTIFY_SYSTEM, SHOW, slots, TIMELINE_HISTORY after a promotion,
// BASE_BACKUP read as rows and archives, START_REPLICATION giving WAL byte for byte
// the server's own segments, and a synchronous commit that our replies do not release
// while nothing is flushed.
#include "client/replication_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "errors/chain.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/tar.hpp"
#include "support/replication_stream_helpers.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = pglink::replication_client;
using dorvane::client::ConnectionOptions;
using dorvane::client::ReplicationClient;
using dorvane::remote::replication_slot::ReplicationSlotParameters;
using dorvane::testing::AuthMethod;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;
using namespace dorvane::testing::replication;
using dorvane::testing::read_file;
using nxdx::pure::page::Lsn;

// The tests in this fixture share one server, created before the first of them and deleted after
// the last. Whatever a test leaves behind, such as a slot or a tablespace, is there for the next
// one, so they drop what outlives a connection. Tests that need other settings create a server of
// their own.
class ReplicationLinkE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new TestServer(TestServer::create()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer& server() { return *server_; }
    // Owned by the suite: null before SetUpTestSuite and again after TearDownTestSuite, so
    // server() may be dereferenced only in between.
    static TestServer* server_;
};
TestServer* ReplicationLinkE2ETest::server_ = nullptr;

TEST_F(ReplicationLinkE2ETest, BothReplicationModesIdentifyAndShow) {
    // Read through plain SQL, so that IDENTIFY_SYSTEM is checked against a value that did not come
    // over the replication link.
    const std::string systemid = server().psql("SELECT system_identifier FROM pg_control_system()");
    for (const bool with_database : {true, false}) {
        SCOPED_TRACE(with_database ? "replication=database" : "replication=true");
        auto options = tcp_options(server());
        // Dropping the database name is what turns the connection into a purely physical one;
        // IDENTIFY_SYSTEM then has no database to report, and dbname must come back as nullopt.
        if (!with_database) {
            options.db_name.reset();
        }
        auto client = connect_replication(options);
        // The version is major * 10000 + minor, so the two bounds accept any 15.x and nothing
        // else. The PG_15_ directory name used further down depends on the same major version.
        EXPECT_GE(client.server_version(), 150000U);
        EXPECT_LT(client.server_version(), 160000U);

        auto system = client.inner().identify_system();
        ASSERT_TRUE(system.has_value()) << errors::chain_text(system.error());
        EXPECT_EQ(system->systemid, systemid);
        EXPECT_EQ(system->timeline, 1U);
        EXPECT_TRUE(Lsn::parse(system->xlogpos).has_value());
        EXPECT_EQ(system->dbname, with_database ? std::optional<std::string>("nxd") : std::nullopt);

        auto show = client.inner().show("wal_segment_size");
        ASSERT_TRUE(show.has_value()) << errors::chain_text(show.error());
        EXPECT_EQ(*show, "16MB");
        // The same setting as a number: the text "16MB" has to come out as 16 * 1024 * 1024 =
        // 16777216 bytes.
        auto seg = client.inner().wal_segment_size();
        ASSERT_TRUE(seg.has_value());
        EXPECT_EQ(seg->bytes(), 16U * 1024 * 1024);

        // A name that is no plain identifier is never sent; the connection stays usable.
        const auto bad = client.inner().show("wal_segment_size; DROP TABLE x");
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind(), rc::ErrorKind::InvalidConfiguration);
        // This name is a valid identifier, so it does reach the server, and the failure is of kind
        // Db with the server's SQLSTATE instead of the client's own InvalidConfiguration.
        const auto unknown = client.inner().show("no_such_setting");
        ASSERT_FALSE(unknown.has_value());
        EXPECT_EQ(unknown.error().kind(), rc::ErrorKind::Db);
        EXPECT_EQ(unknown.error().sqlstate(), "42704");
        // A further command must succeed after both failures, which shows that the error reply was
        // read to its end and left the connection in step.
        EXPECT_TRUE(client.inner().identify_system().has_value());
    }
    // The connections name themselves.
    auto client = connect_replication(tcp_options(server()));
    // The clients of the loop ended with their iterations, so the one walsender counted is the
    // connection just opened.
    EXPECT_EQ(server().psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dorvane' "
                            "AND backend_type = 'walsender'"),
              "1");
}

TEST_F(ReplicationLinkE2ETest, TemporaryAndPermanentSlots) {
    // Gives "t" or "f" for an existing slot and an empty text when no row has that name, which is
    // how the test sees that a slot is gone.
    const auto slot_row = [&](std::string_view name) {
        return server().psql("SELECT temporary FROM pg_replication_slots WHERE slot_name = '" + std::string(name) + "'");
    };
    {
        // The block ends the connection. The check after it waits rather than looking once,
        // because the server removes the slot when its backend exits, which may come a little
        // later than the client's close.
        auto client = connect_replication(tcp_options(server()));
        // The name is lower-cased, and a temporary slot also gets a prefix: "LZ3KQ8A1" becomes
        // dorvane_lz3kq8a1. The permanent "Keep_Me" below becomes plain keep_me.
        const auto temporary = ReplicationSlotParameters::new_("LZ3KQ8A1", true);
        ASSERT_TRUE(client.create_replication_slot(temporary).has_value());
        EXPECT_EQ(slot_row("dorvane_lz3kq8a1"), "t");
    }
    // The temporary slot goes with its connection.
    EXPECT_TRUE(wait_until([&] { return slot_row("dorvane_lz3kq8a1").empty(); }));

    const auto permanent = ReplicationSlotParameters::new_("Keep_Me", false);
    {
        // This connection is closed before the slot is looked up, so finding the row shows that
        // the slot outlives its creator.
        auto client = connect_replication(tcp_options(server()));
        ASSERT_TRUE(client.create_replication_slot(permanent).has_value());
    }
    EXPECT_EQ(slot_row("keep_me"), "f");
    {
        // An existing slot is reused; the server's refusal carries 42710.
        auto client = connect_replication(tcp_options(server()));
        const auto again = client.create_replication_slot(permanent);
        EXPECT_TRUE(again.has_value()) << errors::chain_text(again.error());
        // Calling the inner client goes around the handling that turns a duplicate into success,
        // so the same slot name now gives the bare server error.
        const auto raw = client.inner().create_replication_slot("keep_me", false, rc::ReplicationSlotOptions::PhysicalReserveWal);
        ASSERT_FALSE(raw.has_value());
        EXPECT_EQ(raw.error().kind(), rc::ErrorKind::Db);
        EXPECT_EQ(raw.error().sqlstate(), "42710");

        // A name the server would refuse is refused before it is sent.
        const auto bad = client.create_replication_slot(ReplicationSlotParameters::new_("Slot-1", false));
        // Upper case is not the problem, since "Keep_Me" was accepted and lower-cased; the hyphen
        // is. The outer error kind names the failed operation and the chain below it carries the
        // cause.
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind(), dorvane::client::ErrorKind::CreateReplicationSlot);
        EXPECT_EQ(errors::chain_text(bad.error()),
                  "Failed to create replication slot\nCaused by:\n  -> invalid configuration: replication slot names "
                  "may hold only lower-case letters, digits and \"_\"");
        EXPECT_TRUE(client.inner().identify_system().has_value());
    }
    // A permanent slot that reserves WAL would keep the shared server from recycling segments for
    // the rest of the suite.
    server().psql("SELECT pg_drop_replication_slot('keep_me')");
}

TEST_F(ReplicationLinkE2ETest, BaseBackupRowsAndArchives) {
    // CREATE TABLESPACE wants an existing, empty directory owned by the server's user, so the
    // directory is made and handed over before the statement runs.
    const fs::path location = server().root() / "ts_base";
    fs::create_directory(location);
    dorvane::testing::chown_to_postgres(location);
    server().psql("CREATE TABLESPACE ts_base LOCATION '" + location.string() + "'");
    server().psql("CREATE TABLE in_ts TABLESPACE ts_base AS SELECT g FROM generate_series(1, 1000) g");
    const auto ts_oid = static_cast<std::uint32_t>(std::stoul(server().psql("SELECT oid FROM pg_tablespace WHERE spcname = 'ts_base'")));

    auto client = connect_replication(tcp_options(server()));
    client.inner().set_idle_timeout(std::chrono::seconds(60));
    // The checks below rely on these options: progress brings the sizes and the progress reports,
    // wal puts segments into the main archive, and label appears in backup_label. With fast the
    // server checkpoints at once instead of spreading the work out.
    rc::BaseBackupOptionsExt options;
    options.options.label = "1ABC";
    options.options.progress = true;
    options.options.fast = true;
    options.options.wal = true;
    options.options.max_rate = 1048576;
    auto backup = read_base_backup(client, options);

    EXPECT_TRUE(Lsn::parse(backup.start.wal).has_value());
    EXPECT_EQ(backup.start.timeline_id, 1U);
    // Positions are compared as numbers because their texts do not sort: "0/9000000" comes after
    // "0/10000000" as a string but lies before it in the WAL.
    EXPECT_LT(*Lsn::parse(backup.start.wal), *Lsn::parse(backup.end.wal));
    // One row per user tablespace and one for the main directory, sizes in kB.
    ASSERT_EQ(backup.tablespaces.size(), 2U);
    EXPECT_EQ(backup.tablespaces[0].tablespace_location_id, ts_oid);
    EXPECT_EQ(backup.tablespaces[0].tablespace_location, location);
    EXPECT_FALSE(backup.tablespaces[1].tablespace_location_id.has_value());
    // A missing size counts as 0 and fails the comparison, so there is no need for a separate
    // check that it is present.
    EXPECT_GT(backup.tablespaces[1].size.value_or(0), 1000);
    EXPECT_GT(backup.progress_reports, 0);

    // The tablespace's archive, then the main one with the label and the WAL.
    ASSERT_EQ(backup.archives.size(), 2U);
    EXPECT_EQ(backup.archives[0].start.name, std::to_string(ts_oid) + ".tar");
    EXPECT_EQ(backup.archives[0].start.tablespace_oid, ts_oid);
    EXPECT_EQ(backup.archives[0].start.location, location.string());
    EXPECT_EQ(backup.archives[1].start.name, "base.tar");
    EXPECT_FALSE(backup.archives[1].start.tablespace_oid.has_value());
    // Maps the path of an entry to its content; at() below is reached after contains() has been
    // asserted, as it would throw on a missing path.
    const auto base = tar_entries(backup.archives[1].bytes);
    ASSERT_TRUE(base.contains("backup_label"));
    EXPECT_NE(base.at("backup_label").find("LABEL: 1ABC"), std::string::npos);
    EXPECT_TRUE(base.contains("PG_VERSION"));
    EXPECT_TRUE(base.contains("global/pg_control"));
    bool wal_inside = false;
    for (const auto& [path, _] : base) {
        // A segment name has 24 characters and "pg_wal/" has 7, so a length of 31 picks out
        // segments and passes over entries such as pg_wal/archive_status.
        wal_inside = wal_inside || (path.starts_with("pg_wal/") && path.size() == 7 + 24);
    }
    EXPECT_TRUE(wal_inside);
    const std::string relation = server().psql("SELECT pg_relation_filepath('in_ts')");
    const auto in_ts = tar_entries(backup.archives[0].bytes);
    // The server gives a path through pg_tblspc and the tablespace's oid, while the tablespace
    // archive starts at the PG_15_ directory. The part before it is cut off to get the name inside
    // the archive.
    const std::string inside = relation.substr(relation.find("PG_15_"));
    ASSERT_TRUE(in_ts.contains(inside)) << inside;
    // The bytes can be compared with the live file because the test does not write to in_ts after
    // filling it, and the checkpoint at the start of the backup has put its pages on disk.
    EXPECT_EQ(in_ts.at(inside), read_file(server().data_dir() / relation));

    // The table goes first, since a tablespace that still holds objects cannot be dropped.
    server().psql("DROP TABLE in_ts; DROP TABLESPACE ts_base");
}

// WAL streamed from a segment start is the server's segment byte for byte.
class WalSegmentE2ETest : public ::testing::TestWithParam<unsigned> {};

TEST_P(WalSegmentE2ETest, StreamedWalIsTheServersSegment) {
    const unsigned mib = GetParam();
    // The segment size is fixed when a cluster is initialized, so each parameter needs a new
    // server.
    auto server = TestServer::create(TestServerOptions{.wal_segment_size_mb = mib});
    const std::uint64_t seg_bytes = std::uint64_t{mib} * 1024 * 1024;
    auto client = connect_replication(tcp_options(server));
    client.inner().set_idle_timeout(std::chrono::seconds(60));
    auto system = client.inner().identify_system();
    ASSERT_TRUE(system.has_value());
    const auto slot = ReplicationSlotParameters::new_("seg", true);
    ASSERT_TRUE(client.create_replication_slot(slot).has_value());
    const Lsn position = *Lsn::parse(system->xlogpos);
    auto started = client.start_replication_stream(slot, position, system->timeline);
    ASSERT_TRUE(started.has_value()) << errors::chain_text(started.error());
    EXPECT_EQ(started->wal_seg_size.bytes(), seg_bytes);
    // Integer division rounds the position down to its segment. With 16 MiB segments 0/1A2B3C4
    // becomes 0/1000000, and streaming from there yields whole segments.
    EXPECT_EQ(started->start.to_u64(), position.to_u64() / seg_bytes * seg_bytes);

    // The switch closes the current segment; without it receive_wal would wait for bytes that the
    // few rows written here do not produce.
    server.psql("CREATE TABLE w AS SELECT g, md5(g::text) FROM generate_series(1, 5000) g; SELECT pg_switch_wal();");
    const std::string received = receive_wal(started->stream, started->start, seg_bytes);
    // The name depends on the segment size as well as the position: on timeline 1, 0/1000000 is
    // 000000010000000000000001 with 16 MiB segments but 000000010000000000000010 with 1 MiB ones.
    const std::string name = nxdx::pure::wal::wal_file_name(system->timeline, started->start.to_u64(), started->wal_seg_size);
    const std::string on_disk = read_file(server.data_dir() / "pg_wal" / name);
    ASSERT_EQ(on_disk.size(), seg_bytes);
    // Compared inside EXPECT_TRUE, so a failure prints the segment's name and not two strings of
    // up to 64 MiB.
    EXPECT_TRUE(received == on_disk) << "segment " << name << " differs";
    // Ends our side of the copy; what the server still sends has to be read until it ends its own
    // side.
    ASSERT_TRUE(started->stream.send_copy_done().has_value());
    EXPECT_TRUE(drain_to_end(started->stream));
}

INSTANTIATE_TEST_SUITE_P(SegmentSizes, WalSegmentE2ETest, ::testing::Values(1U, 16U, 64U),
                         [](const auto& info) { return std::to_string(info.param) + "MiB"; });

TEST(ReplicationLinkSyncE2ETest, NothingFlushedReleasesNoSynchronousCommit) {
    // The '*' matches any standby name, so the replication connection opened below counts as the
    // synchronous standby.
    auto server = TestServer::create(TestServerOptions{.extra_conf = {"synchronous_standby_names = '*'"}});
    server.psql("CREATE TABLE s (v int)", "nxd");
    auto client = connect_replication(tcp_options(server));
    client.inner().set_idle_timeout(std::chrono::seconds(60));
    auto system = client.inner().identify_system();
    ASSERT_TRUE(system.has_value());
    const auto slot = ReplicationSlotParameters::new_("sync", true);
    ASSERT_TRUE(client.create_replication_slot(slot).has_value());
    auto started = client.start_replication_stream(slot, *Lsn::parse(system->xlogpos), system->timeline);
    ASSERT_TRUE(started.has_value());
    auto& stream = started->stream;
    stream.set_status_interval(std::chrono::milliseconds(200));

    // A commit that waits for a synchronous standby, bounded by its statement timeout.
    std::thread writer([&] { (void)server.try_psql("SET statement_timeout = '60s'; INSERT INTO s VALUES (1)"); });
    // Asks over a session of its own, since the writer's session is blocked in its commit. A
    // backend held up by synchronous replication shows the wait event SyncRep.
    const auto waiting = [&] {
        return server.psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") == "1";
    };
    // We write what arrives and say so, but flush nothing: the commit keeps waiting.
    bool seen_waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto item = stream.next(std::chrono::milliseconds(100));
        ASSERT_TRUE(item.has_value()) << errors::chain_text(item.error());
        if (auto* data = std::get_if<rc::WalData>(&*item)) {
            // end() is the position just after this message, so everything received is claimed as
            // written, which is the strongest claim possible without a flush.
            ASSERT_TRUE(stream.report_written(data->end()).has_value());
        }
        if (waiting()) {
            seen_waiting = true;
            break;
        }
    }
    ASSERT_TRUE(seen_waiting);
    // Fifteen waits of up to 100 ms give about 1.5 s on a quiet stream, enough for several status
    // updates at the 200 ms interval, any of which could wrongly release the commit.
    for (int i = 0; i < 15; ++i) {
        auto item = stream.next(std::chrono::milliseconds(100));
        ASSERT_TRUE(item.has_value());
        if (auto* data = std::get_if<rc::WalData>(&*item)) {
            ASSERT_TRUE(stream.report_written(data->end()).has_value());
        }
    }
    EXPECT_TRUE(waiting()) << "a commit was released while nothing was flushed";
    // The server shows a standby that has reported no flush as NULL or as 0/0, so both count.
    EXPECT_EQ(server.psql("SELECT flush_lsn IS NULL OR flush_lsn = '0/0' FROM pg_stat_replication"), "t");

    // Flushed, the commit goes through.
    ASSERT_TRUE(stream.report_flushed(stream.written()).has_value());
    // Sends the new flush position now instead of leaving it to the next interval.
    ASSERT_TRUE(stream.send_status_update().has_value());
    bool released = false;
    const auto release_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!released && std::chrono::steady_clock::now() < release_deadline) {
        // The stream is still read while waiting, so that keep-alives are handled and the link
        // stays alive until the commit is through.
        auto item = stream.next(std::chrono::milliseconds(100));
        ASSERT_TRUE(item.has_value());
        released = !waiting();
    }
    EXPECT_TRUE(released);
    // The writer must be finished before the count, because the inserted row is visible to others
    // only once its commit has returned.
    writer.join();
    EXPECT_EQ(server.psql("SELECT count(*) FROM s"), "1");
}

TEST(ReplicationLinkScramE2ETest, TimelineHistoryAfterPromotion) {
    auto server = TestServer::create(TestServerOptions{.auth = AuthMethod::ScramSha256});
    auto options = tcp_options(server);
    options.password = server.options().nxd_password;
    options.no_password = true;
    {
        auto client = connect_replication(options);
        // Timeline 1 has no parent and so no history file, and the server answers with an error.
        const auto none = client.inner().timeline_history(1);
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().kind(), rc::ErrorKind::Db);
    }
    // A wrong password is refused, without a prompt.
    auto wrong = options;
    wrong.password = "not-it";
    const auto refused = ReplicationClient::connect(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), dorvane::client::ErrorKind::FailedToConnect);

    // Restart as a standby without a source, then promote: timeline 2.
    server.stop();
    // An empty standby.signal makes the next start enter recovery, which promotion requires. It is
    // created while the server is down and given to the server's user.
    std::ofstream(server.data_dir() / "standby.signal").close();
    dorvane::testing::chown_to_postgres(server.data_dir() / "standby.signal");
    server.start();
    // With -w pg_ctl returns once the promotion is done, or fails after 60 seconds, so the
    // connection below finds the new timeline in place.
    const auto promoted = server.run_as_postgres(
        {dorvane::testing::pg_bin("pg_ctl").string(), "promote", "-w", "-t", "60", "-D", server.data_dir().string()});
    ASSERT_TRUE(promoted.ok()) << promoted.err;

    auto client = connect_replication(options);
    auto system = client.inner().identify_system();
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(system->timeline, 2U);
    auto history = client.inner().timeline_history(2);
    ASSERT_TRUE(history.has_value()) << errors::chain_text(history.error());
    EXPECT_EQ(history->id, 2U);
    // The file is named after the timeline in eight hex digits, and its first line begins with the
    // parent timeline, 1, followed by a tab.
    EXPECT_EQ(history->content, read_file(server.data_dir() / "pg_wal" / "00000002.history"));
    EXPECT_TRUE(history->content.starts_with("1\t"));
}

}  // namespace
