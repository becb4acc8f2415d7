/*
 * Drives the WAL streaming loop against a scripted server, first directly through stream_wal and
 * then on a task made by WalTask::spawn. The stop position arrives through one watch channel and
 * the end of the kept WAL leaves through another. The cases cover a stop learned while the server
 * is idle, a stream or a backup that ends too early, cancellation, and a failure while the source
 * is being set up.
 */
#include "remote/replication_stream/wal_task.hpp"

#include <atomic>
#include <deque>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorvane::remote::replication_stream;
using dorvane::testing::TempDir;
using nxdx::pure::page::Lsn;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;
const WalSegSize k_seg = *WalSegSize::new_(MiB);

// A server that sends the scripted messages and then stays idle (or ends the copy).
class FakeSource final : public WalSource {
public:
    // Start position and length of each message; the bytes themselves are all 7, since these tests
    // look at positions and files, not contents.
    std::deque<std::pair<std::uint64_t, std::size_t>> messages;
    bool end_after = false;
    std::atomic<int> idles{0};
    std::atomic<bool> done_sent{false};
    std::uint64_t flushed = 0;
    // A member, so that the bytes handed out with a Data item stay in place until the next Data
    // message replaces them.
    std::vector<std::byte> buf;

    // Scripted messages go out at once, whatever the timeout. Once they are used up, the source
    // either reports End on every call or sleeps for the whole timeout and reports Idle, as a
    // silent connection would.
    std::expected<Item, Error> next(std::chrono::milliseconds timeout) override {
        if (!messages.empty()) {
            auto [start, n] = messages.front();
            messages.pop_front();
            buf.assign(n, std::byte{7});
            return Item{Kind::Data, start, buf};
        }
        if (end_after) {
            return Item{Kind::End, 0, {}};
        }
        std::this_thread::sleep_for(timeout);
        ++idles;
        return Item{Kind::Idle, 0, {}};
    }
    std::expected<void, Error> report(std::uint64_t /*written*/, std::uint64_t f) override {
        flushed = f;
        return {};
    }
    std::expected<void, Error> done() override {
        done_sent = true;
        return {};
    }
};

struct Rig {
    TempDir dir;
    FakeSource source;
    // Must follow dir, whose path it opens while the Rig is being built.
    WalSegments segments{std::make_unique<PlainSegments>(std::shared_ptr<dorvane::fs_utils::TargetTree>(dorvane::fs_utils::TargetTree::open(dir.path()).value()), "", k_seg), 1, k_seg};
};

TEST(WalTask, IdleServerStopsAsSoonAsTheStopPositionIsWritten) {
    Rig rig;
    rig.source.messages = {{0, MiB}, {MiB, 3000}};  // the server then writes nothing more
    // Position 0 stands for a stop that is not known yet.
    auto [stop_tx, stop_rx] = watch_channel(Lsn::from_u64(0));
    auto [bytes_tx, bytes_rx] = watch_channel<std::uint64_t>(0);
    std::stop_source never;
    std::thread sender([&stop_tx] {
        std::this_thread::sleep_for(50ms);
        // MiB + 2000 is below the MiB + 3000 already sent, so the loop can finish without more
        // WAL; it only has to look at the channel between idle waits.
        EXPECT_TRUE(stop_tx.send(Lsn::from_u64(MiB + 2000)));
    });
    auto done = stream_wal(rig.source, rig.segments, stop_rx, bytes_tx, never.get_token(), 10ms);
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable ends the program.
    sender.join();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(rig.source.done_sent);
    // The channel carries the end of the kept segments, 2 * MiB, while the server is told the
    // position really received, MiB + 3000.
    EXPECT_EQ(bytes_rx.borrow_and_update(), 2 * MiB);
    EXPECT_EQ(rig.source.flushed, MiB + 3000);
    EXPECT_TRUE(fs::exists(rig.dir / "000000010000000000000001"));
}

TEST(WalTask, EndsWithAnErrorWhenTheStreamEndsOrTheBackupGoesBeforeTheStop) {
    {
        Rig rig;
        rig.source.messages = {{0, 1000}};
        rig.source.end_after = true;
        auto [stop_tx, stop_rx] = watch_channel(Lsn::from_u64(5000));
        auto [bytes_tx, bytes_rx] = watch_channel<std::uint64_t>(0);
        std::stop_source never;
        auto done = stream_wal(rig.source, rig.segments, stop_rx, bytes_tx, never.get_token(), 10ms);
        ASSERT_FALSE(done);
        // The stream ended at 1000, short of the stop at 5000, so no kept size may be announced.
        EXPECT_EQ(bytes_rx.borrow_and_update(), 0u);
    }
    {
        Rig rig;
        auto [stop_tx, stop_rx] = watch_channel(Lsn::from_u64(0));
        auto [bytes_tx, bytes_rx] = watch_channel<std::uint64_t>(0);
        { auto gone = std::move(stop_tx); }
        std::stop_source never;
        // The stop sender is gone and the source has nothing but Idle to give, so the closed
        // channel alone has to end the loop.
        auto done = stream_wal(rig.source, rig.segments, stop_rx, bytes_tx, never.get_token(), 10ms);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), dorvane::remote::backup::ErrorKind::IncompleteStream);
    }
}

TEST(WalTask, CancelStopsAWaitingTaskAndAFailureAbortsTheOtherSide) {
    // stop_tx lives to the end of the test, so neither task below can end because its stop channel
    // closed.
    auto [stop_tx, stop_rx] = watch_channel(Lsn::from_u64(0));
    {
        auto [bytes_tx, bytes_rx] = watch_channel<std::uint64_t>(0);
        std::atomic<bool> aborted{false};
        TempDir dir;
        auto task = WalTask::spawn(
            [&]() -> std::expected<std::pair<std::unique_ptr<WalSource>, std::unique_ptr<WalSegments>>, Error> {
                return std::pair{std::unique_ptr<WalSource>(std::make_unique<FakeSource>()),
                                 std::make_unique<WalSegments>(std::make_unique<PlainSegments>(std::shared_ptr<dorvane::fs_utils::TargetTree>(dorvane::fs_utils::TargetTree::open(dir.path()).value()), "", k_seg), 1,
                                                               k_seg)};
            },
            stop_rx, std::move(bytes_tx), [&] { aborted = true; });
        // Gives the task time to get past its setup and into the idle wait.
        std::this_thread::sleep_for(30ms);
        task.cancel();  // returns although the server never sends anything
        // Cancelling is a wish of the caller and not a failure, so the abort callback must stay
        // silent.
        EXPECT_FALSE(aborted);
    }
    {
        auto [bytes_tx, bytes_rx] = watch_channel<std::uint64_t>(0);
        std::atomic<bool> aborted{false};
        auto task = WalTask::spawn(
            []() -> std::expected<std::pair<std::unique_ptr<WalSource>, std::unique_ptr<WalSegments>>, Error> {
                return std::unexpected(dorvane::remote::backup::invalid_data_stream());
            },
            stop_rx, std::move(bytes_tx), [&] { aborted = true; });
        // The setup function fails before there is a source; join() hands that error back, and the
        // abort callback has run by then.
        auto joined = task.join();
        ASSERT_FALSE(joined);
        EXPECT_TRUE(aborted);
    }
}

}  // namespace
