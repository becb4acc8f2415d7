// The replication link against the test peer, for what a stock server cannot do: the
// exact command texts, the version texts of other builds, the old BASE_BACKUP
// protocol, incremental base backups, honest status updates, and a broken stream in
// every way the peer can break it, each ending with a clear error and never a hang.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "errors/chain.hpp"
#include "incremental/increment_file.hpp"
#include "support/replication_peer.hpp"
#include "support/replication_stream_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace rc = pglink::replication_client;
using dorvane::client::ReplicationClient;
using dorvane::remote::replication_slot::ReplicationSlotParameters;
using dorvane::testing::PeerFault;
using dorvane::testing::PeerOptions;
using dorvane::testing::ReplicationPeer;
using dorvane::testing::TestServer;
using namespace dorvane::testing::replication;
using dorvane::testing::read_file;
using nxdx::pure::page::Lsn;

// One real server with a filled table `t` serves the whole suite, while a test puts its own peer
// in front of it for the behaviour it needs. Clients connect to the peer's port; SQL that sets up
// or checks data goes straight to the server. Changes to `t` and permanent slots carry over
// between tests.
class ReplicationPeerE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestServer(TestServer::create());
        server_->psql("CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 20000) g");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer& server() { return *server_; }
    // Owned by the suite and valid between SetUpTestSuite and TearDownTestSuite.
    static TestServer* server_;

    // The peer has to outlive the client returned here, so tests declare it first. The idle limit
    // of 30 seconds turns a stream that falls silent into an error instead of a hang.
    static ReplicationClient connect_through(const ReplicationPeer& peer) {
        auto client = connect_replication(tcp_options(server(), peer.port()));
        client.inner().set_idle_timeout(std::chrono::seconds(30));
        return client;
    }
    // Sets just the label and the fast checkpoint; a test that needs more adds it to the result,
    // which keeps the command text predictable.
    static rc::BaseBackupOptionsExt fast_options(std::string label = "1ABC") {
        rc::BaseBackupOptionsExt options;
        options.options.label = std::move(label);
        options.options.fast = true;
        return options;
    }
};
TestServer* ReplicationPeerE2ETest::server_ = nullptr;

TEST_F(ReplicationPeerE2ETest, CommandTextsAreSentExactly) {
    // The peer records the commands of both connections below in one list, in the order they
    // arrive.
    ReplicationPeer peer(server());
    {
        auto client = connect_through(peer);
        // Of the TIMELINE_HISTORY that follows only the text matters, so its result is ignored
        // whether or not the server knows that timeline.
        ASSERT_TRUE(client.inner().identify_system().has_value());
        (void)client.inner().timeline_history(2);
        ASSERT_TRUE(client.create_replication_slot(ReplicationSlotParameters::new_("ABC", true)).has_value());
        ASSERT_TRUE(client.create_replication_slot(ReplicationSlotParameters::new_("backup1", false)).has_value());
        // Asks for the segment size first, hence the SHOW in the list, and rounds the start down
        // with it: 0/100F3C8 is sent as 0/1000000 with 16 MiB segments.
        auto started = client.start_replication_stream(ReplicationSlotParameters::new_("backup1", false),
                                                       Lsn::new_(0, 0x0100F3C8), 1);
        ASSERT_TRUE(started.has_value()) << errors::chain_text(started.error());
        ASSERT_TRUE(started->stream.next(std::chrono::seconds(10)).has_value());
        ASSERT_TRUE(started->stream.send_copy_done().has_value());
        EXPECT_TRUE(drain_to_end(started->stream));
    }
    {
        // The first client is gone by now, so the permanent slot is no longer in use and can be
        // dropped at the end.
        auto client = connect_through(peer);
        rc::BaseBackupOptionsExt options = fast_options();
        options.options.progress = true;
        options.options.wal = true;
        options.options.max_rate = 1048576;
        (void)read_base_backup(client, options);
    }
    // The permanent slot's command has two spaces before PHYSICAL, where TEMPORARY stands for the
    // other one. The whole text is compared, so tidying up that gap would fail here.
    const std::vector<std::string> expected = {
        "IDENTIFY_SYSTEM",
        "TIMELINE_HISTORY 2;",
        "CREATE_REPLICATION_SLOT dorvane_abc TEMPORARY PHYSICAL RESERVE_WAL;",
        "CREATE_REPLICATION_SLOT backup1  PHYSICAL RESERVE_WAL;",
        "SHOW wal_segment_size;",
        "START_REPLICATION SLOT backup1 0/1000000 TIMELINE 1;",
        "BASE_BACKUP (MANIFEST 'no', TARGET 'client', LABEL '1ABC', PROGRESS, CHECKPOINT 'fast', WAL, MAX_RATE 1048576);",
    };
    // Whole lists are compared, so an extra, missing or reordered command fails as well as a
    // changed text.
    EXPECT_EQ(peer.commands(), expected);
    server().psql("SELECT pg_drop_replication_slot('backup1')");
}

TEST_F(ReplicationPeerE2ETest, ServerVersionTexts) {
    // From version 10 on the number is major * 10000 + minor, so 15.18 gives 150018 and the part
    // in brackets is ignored. Older versions have three parts: 9.6.24 is 9 * 10000 + 6 * 100 + 24
    // = 90624. An empty text gives 0 and is no error.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"15.18 (Debian 15.18-0+deb12u1)", 150018}, {"9.6.24", 90624}, {"", 0}};
    for (const auto& [text, number] : cases) {
        SCOPED_TRACE(text);
        ReplicationPeer peer(server(), PeerOptions{.server_version = text});
        auto client = connect_through(peer);
        EXPECT_EQ(client.server_version(), number);
    }
    // A text that does not begin with a number is refused while connecting.
    // ReplicationClient::connect is called directly because the helper returns a client and has no
    // way to hand back the error.
    ReplicationPeer peer(server(), PeerOptions{.server_version = "devel"});
    auto options = tcp_options(server(), peer.port());
    const auto refused = ReplicationClient::connect(options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), dorvane::client::ErrorKind::InvalidVersion);
    EXPECT_EQ(errors::chain_text(refused.error()),
              "Server returned invalid version\nCaused by:\n  -> error parsing response from server\n  -> invalid digit "
              "found in string");
}

TEST_F(ReplicationPeerE2ETest, OldProtocolOneCopyPerArchive) {
    const auto location = server().root() / "ts_old";
    std::filesystem::create_directory(location);
    // The server's user must own the directory before CREATE TABLESPACE is run on it.
    dorvane::testing::chown_to_postgres(location);
    server().psql("CREATE TABLESPACE ts_old LOCATION '" + location.string() + "'");
    server().psql("CREATE TABLE in_old TABLESPACE ts_old AS SELECT 1 AS one");
    const auto ts_oid = static_cast<std::uint32_t>(std::stoul(server().psql("SELECT oid FROM pg_tablespace WHERE spcname = 'ts_old'")));

    // The two options go together: the version below 15 makes the client pick the old command
    // form, and old_syntax has the peer speak it. 14.9 becomes 14 * 10000 + 9 = 140009.
    ReplicationPeer peer(server(), PeerOptions{.server_version = "14.9", .old_syntax = true});
    auto client = connect_through(peer);
    ASSERT_EQ(client.server_version(), 140009U);
    auto options = fast_options();
    options.options.progress = true;
    const auto backup = read_base_backup(client, options);
    // The old form is a plain list of words without brackets, and it has no TARGET, which came
    // with version 15.
    EXPECT_EQ(peer.commands().back(), "BASE_BACKUP LABEL '1ABC' PROGRESS FAST;");
    ASSERT_EQ(backup.archives.size(), 2U);
    // The order is the same as in the new protocol, with the user tablespace first and the main
    // directory last, without an oid.
    EXPECT_EQ(backup.archives[0].start.tablespace_oid, ts_oid);
    EXPECT_EQ(backup.archives[0].start.location, location.string());
    EXPECT_FALSE(backup.archives[1].start.tablespace_oid.has_value());
    EXPECT_TRUE(tar_entries(backup.archives[1].bytes).contains("backup_label"));
    const std::string relation = server().psql("SELECT pg_relation_filepath('in_old')");
    // The files still come from the real server, so the directory is PG_15_ even though the peer
    // calls itself 14.9.
    EXPECT_TRUE(tar_entries(backup.archives[0].bytes).contains(relation.substr(relation.find("PG_15_"))));
    // Progress was asked for, but this protocol has no progress messages inside the copy, so the
    // count stays 0.
    EXPECT_EQ(backup.progress_reports, 0);
    server().psql("DROP TABLE in_old; DROP TABLESPACE ts_old");
}

TEST_F(ReplicationPeerE2ETest, IncrementalBaseBackupInTheIncrementFormat) {
    // A position after which only `t` changes.
    server().psql("CHECKPOINT");
    // Taken after the checkpoint and before the update, so pages of `t` that the update leaves
    // alone carry an older LSN.
    const auto from = *Lsn::parse(server().psql("SELECT pg_current_wal_lsn()"));
    // Touches 200 of the 20000 original rows. The checkpoint then writes the changed pages to the
    // data files, so that they are on disk before a backup is taken.
    server().psql("UPDATE t SET v = 'changed' WHERE id % 100 = 0; CHECKPOINT");
    const std::string relation = server().psql("SELECT pg_relation_filepath('t')");

    for (const bool old_syntax : {false, true}) {
        SCOPED_TRACE(old_syntax ? "old syntax" : "new syntax");
        PeerOptions peer_options{.incremental = true, .old_syntax = old_syntax};
        // The old syntax needs a version below 15 as well, or the client would send the new form
        // of the command.
        if (old_syntax) {
            peer_options.server_version = "14.9";
        }
        ReplicationPeer peer(server(), peer_options);
        auto client = connect_through(peer);
        auto options = fast_options("1ABD");
        // The start position is what asks for an increment; the rest of the options are those of a
        // full backup.
        options.from_lsn = from.to_string();
        const auto backup = read_base_backup(client, options);
        EXPECT_TRUE(peer.commands().back().find("FROM_LSN '" + from.to_string() + "'") != std::string::npos);
        // The main directory's archive comes last, and `t` lives in the default tablespace, so its
        // increment is in there.
        const auto entries = tar_entries(backup.archives.back().bytes);
        // A changed relation appears under its name with "_incremental" added and not under the
        // plain name too, while files such as PG_VERSION keep their names.
        EXPECT_FALSE(entries.contains(relation));
        ASSERT_TRUE(entries.contains(relation + "_incremental"));
        EXPECT_TRUE(entries.contains("PG_VERSION"));
        EXPECT_TRUE(entries.contains("global/pg_control"));

        // The increment reads back with the program's own reader: changed pages only.
        dorvane::testing::TempDir dir;
        const auto path = dir.path() / "inc";
        dorvane::testing::write_file(path, entries.at(relation + "_incremental"));
        // The reader works on this descriptor, so it stays open until the loop has read the last
        // record.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        dorvane::incremental::bitmap::IncrementReader reader(fd, path);
        int pages = 0;
        for (;;) {
            // The result has two layers: an error means the increment could not be read, while a
            // value holding nothing marks its regular end.
            auto record = reader.next();
            ASSERT_TRUE(record.has_value());
            if (!record->has_value()) {
                break;
            }
            // A page below the starting position would mean that the increment also carries
            // unchanged pages.
            EXPECT_GE((*record)->page_signature.lsn, from);
            ++pages;
        }
        ::close(fd);
        EXPECT_GT(pages, 0);
        // With pages of 8192 bytes the increment may hold at most as many pages as the file: for
        // 200 pages, 1638400 bytes, the + 1 lets exactly 200 pass and stops 201.
        EXPECT_LT(static_cast<std::size_t>(pages) * 8192, read_file(server().data_dir() / relation).size() + 1);
    }
}

// Every fault in a base backup ends the reading with its error, within the idle limit.
TEST_F(ReplicationPeerE2ETest, BrokenBaseBackupStreams) {
    // Pairs a fault with the error kind the reader must report. A stream that ends early, one with
    // messages out of order, a server error and a lost connection remain distinguishable to the
    // caller.
    const std::pair<PeerFault, rc::ErrorKind> cases[] = {
        {PeerFault::EndMidEntry, rc::ErrorKind::TruncatedStream},
        {PeerFault::DropEndRow, rc::ErrorKind::TruncatedStream},
        {PeerFault::UnknownArchiveName, rc::ErrorKind::InvalidArchiveName},
        {PeerFault::DataBeforeArchive, rc::ErrorKind::InvalidDataStream},
        {PeerFault::DataAfterManifest, rc::ErrorKind::InvalidDataStream},
        {PeerFault::ErrorMidCopy, rc::ErrorKind::Db},
        {PeerFault::CloseMidCopy, rc::ErrorKind::ConnectionClosed},
    };
    for (const auto& [fault, kind] : cases) {
        SCOPED_TRACE(static_cast<int>(fault));
        // A new peer and client for each fault, since the connection is of no further use once its
        // stream has broken.
        ReplicationPeer peer(server(), PeerOptions{.fault = fault});
        auto client = connect_through(peer);
        // Hands the error back to the caller, unlike read_base_backup, which yields the finished
        // backup itself.
        const auto backup = try_read_base_backup(client, fast_options());
        // Shows that the peer really broke the stream, so the error below cannot be put down to
        // something that went wrong earlier.
        EXPECT_TRUE(peer.fault_injected());
        ASSERT_FALSE(backup.has_value());
        EXPECT_EQ(backup.error().kind(), kind) << backup.error().text();
    }
}

TEST_F(ReplicationPeerE2ETest, WalGapIsAnError) {
    ReplicationPeer peer(server(), PeerOptions{.fault = PeerFault::WalGap});
    auto client = connect_through(peer);
    auto system = client.inner().identify_system();
    ASSERT_TRUE(system.has_value());
    const auto slot = ReplicationSlotParameters::new_("gap", true);
    ASSERT_TRUE(client.create_replication_slot(slot).has_value());
    // Starts at the beginning of the segment that holds the current position, so the WAL written
    // next falls into the streamed range.
    auto started = client.start_replication_stream(slot, *Lsn::parse(system->xlogpos), system->timeline);
    ASSERT_TRUE(started.has_value());
    // The inserts and the switch give the server WAL to send, without which there would be nothing
    // to leave a gap in.
    server().psql("INSERT INTO t SELECT g, 'x' FROM generate_series(1, 100) g; SELECT pg_switch_wal()");
    std::optional<rc::Error> error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!error && std::chrono::steady_clock::now() < deadline) {
        // Messages before the gap arrive normally, and a turn without an error just goes round
        // again until the deadline.
        auto item = started->stream.next(std::chrono::milliseconds(500));
        if (!item.has_value()) {
            error = item.error();
        }
    }
    // Tells a loop that ran into its deadline without any error from one that ended with the wrong
    // kind.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), rc::ErrorKind::WalDiscontinuity);
}

// Status updates claim no more than was written and synced: the reply to a keep-alive,
// the periodic ones, and the ones after a flush.
TEST_F(ReplicationPeerE2ETest, StatusUpdatesReportOnlyWhatIsTrue) {
    ReplicationPeer peer(server(), PeerOptions{.fault = PeerFault::KeepAliveReply});
    auto client = connect_through(peer);
    auto system = client.inner().identify_system();
    ASSERT_TRUE(system.has_value());
    const auto slot = ReplicationSlotParameters::new_("honest", true);
    ASSERT_TRUE(client.create_replication_slot(slot).has_value());
    auto started = client.start_replication_stream(slot, *Lsn::parse(system->xlogpos), system->timeline);
    ASSERT_TRUE(started.has_value());
    auto& stream = started->stream;
    // A short interval makes several periodic updates fall into the test, next to the replies to
    // keep-alives.
    stream.set_status_interval(std::chrono::milliseconds(100));
    server().psql("INSERT INTO t SELECT g, 'y' FROM generate_series(1, 100) g; SELECT pg_switch_wal()");

    // Write half of what arrives, flush nothing: every update says so.
    bool keep_alive_seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Goes on until a keep-alive has asked for a reply and three updates have reached the peer;
    // the deadline bounds it if either fails to happen.
    while (std::chrono::steady_clock::now() < deadline && (!keep_alive_seen || peer.status_updates().size() < 3)) {
        auto item = stream.next(std::chrono::milliseconds(100));
        ASSERT_TRUE(item.has_value()) << errors::chain_text(item.error());
        if (auto* data = std::get_if<rc::WalData>(&*item)) {
            // For a message of 8192 bytes starting at 0/3000000 this is 0/3001000, so the written
            // position stays short of what has arrived.
            const auto half = Lsn::from_u64(data->start_wal_location.to_u64() + data->wal_data.size() / 2);
            ASSERT_TRUE(stream.report_written(half).has_value());
        }
        if (auto* keep_alive = std::get_if<rc::PrimaryKeepAliveBody>(&*item)) {
            // Once set the flag stays set, so a later keep-alive that wants no reply does not
            // clear it.
            keep_alive_seen = keep_alive_seen || keep_alive->client_reply;
        }
    }
    ASSERT_TRUE(keep_alive_seen);
    // Claims past what was received, or a flush past what was written, are refused.
    EXPECT_FALSE(stream.report_written(Lsn::from_u64(stream.received_end().to_u64() + 1)).has_value());
    EXPECT_FALSE(stream.report_flushed(Lsn::from_u64(stream.written().to_u64() + 1)).has_value());
    // The written position itself is the highest flush that is accepted, one byte below the claim
    // refused just before.
    ASSERT_TRUE(stream.report_flushed(stream.written()).has_value());
    ASSERT_TRUE(stream.send_status_update().has_value());
    const auto flushed = stream.flushed().to_u64();
    // The update travels to the peer on its own time, so the test waits until the last one
    // recorded carries the flush.
    ASSERT_TRUE(wait_until([&] {
        const auto updates = peer.status_updates();
        return !updates.empty() && updates.back().flushed == flushed;
    }));

    const auto updates = peer.status_updates();
    ASSERT_GE(updates.size(), 3U);
    for (const auto& update : updates) {
        // wal_sent_end is how far the peer had sent when the update came in, and 0 before any WAL,
        // when the strict comparison below could not hold.
        EXPECT_LE(update.written, update.wal_sent_end);
        if (update.wal_sent_end > 0) {
            EXPECT_LT(update.written, update.wal_sent_end) << "only half of each message was written";
        }
        EXPECT_LE(update.flushed, update.written);
        // There was a single flush, so an update shows either the position before it, 0, or
        // exactly that position.
        EXPECT_TRUE(update.flushed == 0 || update.flushed == flushed);
        // Nothing here replays WAL, so no applied position may be claimed.
        EXPECT_EQ(update.applied, 0U);
        // The idle limit of 30 seconds is far from running out, so the client has no cause to ask
        // the server for a reply.
        EXPECT_FALSE(update.reply_requested);
    }
}

// Under an idle timeout, a server that is idle but alive is asked for a sign of life
// and never runs into it; a network that stops forwarding does, with `Timeout`.
TEST_F(ReplicationPeerE2ETest, AnIdleServerAnswersInTimeAFrozenLinkTimesOut) {
    for (const PeerFault fault : {PeerFault::None, PeerFault::FreezeWal}) {
        SCOPED_TRACE(static_cast<int>(fault));
        ReplicationPeer peer(server(), PeerOptions{.fault = fault});
        auto client = connect_through(peer);
        // Replaces the 30 seconds set by connect_through, so that the limit can expire several
        // times within the test.
        client.inner().set_idle_timeout(std::chrono::seconds(2));
        auto system = client.inner().identify_system();
        ASSERT_TRUE(system.has_value());
        const auto slot = ReplicationSlotParameters::new_("silence", true);
        ASSERT_TRUE(client.create_replication_slot(slot).has_value());
        // The test writes no WAL of its own. The start is rounded down to the segment, so there is
        // normally older WAL to send, and the freeze sets in after the first of it.
        auto started = client.start_replication_stream(slot, *Lsn::parse(system->xlogpos), system->timeline);
        ASSERT_TRUE(started.has_value());
        auto& stream = started->stream;
        // Long past the limit on an idle server: each wait ends in time, or in `Timeout`
        // once the link is frozen (after the first WAL data).
        std::optional<rc::Error> failed;
        // Four times the idle limit, so a link that was not kept alive would run into the timeout
        // well before the loop ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < until && !failed) {
            // The 100 ms bound a single wait and passing them is no error; the idle limit counts
            // silence across calls.
            auto item = stream.next(std::chrono::milliseconds(100));
            if (!item) {
                failed = std::move(item).error();
            }
        }
        if (fault == PeerFault::None) {
            EXPECT_FALSE(failed.has_value()) << errors::chain_text(*failed);
            const auto updates = peer.status_updates();
            // At least one update must have asked for a reply, which shows that the client itself
            // prompted the server.
            EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const auto& u) { return u.reply_requested; }));
        } else {
            ASSERT_TRUE(failed.has_value());
            // The frozen link must be reported as Timeout and not as ConnectionClosed, because the
            // connection is still open and merely silent.
            EXPECT_EQ(failed->kind(), rc::ErrorKind::Timeout) << failed->text();
        }
    }
}

}  // namespace
