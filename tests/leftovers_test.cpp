/*
 * Sends notes about unfinished work through one end of a socket pair, collects the bytes and
 * descriptors at the other, and replays them through a Reader to see whether the same state comes
 * out. Both ends live in this process, so the tests write everything first, close the writing end
 * and only then read. The channel set by set_channel is shared by all the noting calls, so it goes
 * back to -1 before its socket is closed. The second test runs hold_point on another thread and
 * watches from outside whether it stops.
 */
#include "leftovers.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/hold_point.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Everything sent on the channel until its writing end is closed, with the
// descriptors that came with it.
struct Sent {
    std::string bytes;
    std::vector<sys::Fd> descriptors;
};

// A receive that fails ends the loop just as a closed channel does, so the callers judge the
// result by its content. With the writing end still open this would wait forever, as nobody else
// would close it.
Sent read_all(int fd) {
    Sent sent;
    std::array<std::byte, 4096> buffer{};
    for (;;) {
        auto n = sys::receive_with_descriptors(fd, buffer, sent.descriptors);
        if (!n || *n == 0) {
            return sent;
        }
        sent.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

// What the child sends, read by the parent in pieces of every size: the state comes out
// the same however the reads cut the frames, a frame of hundreds of fields included,
// and a claimed target arrives with its locked descriptor.
TEST(Leftovers, NotesAddUpToWhatIsLeftHoweverTheReadsCutThem) {
    dorvane::testing::TempDir tmp;
    std::vector<fs::path> deep_parents;
    fs::path deep = "/srv";
    for (int i = 0; i < 300; ++i) {
        // Each longer path goes to the front, so the deepest parent comes first and /srv/d last.
        // The last path has 4 + 300 * 2 = 604 characters and all 300 together 91,500, far more
        // than the 4096-byte buffer of read_all.
        deep /= "d";
        deep_parents.insert(deep_parents.begin(), deep);
    }
    // The paths under /srv are only text and are never created. This open directory supplies a
    // real descriptor to pass and a real device and inode to compare.
    auto claimed = sys::open(tmp.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(claimed.has_value());
    struct ::stat claimed_status {};
    ASSERT_EQ(::fstat(claimed->get(), &claimed_status), 0);

    // Descriptors can only travel over a Unix socket, and a stream keeps no message boundaries,
    // which is why the Reader has to find the frames itself.
    std::array<int, 2> channel{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel.data()), 0);
    dorvane::leftovers::set_channel(channel[1]);
    // Noted before it is made, claimed once made.
    dorvane::leftovers::note_target(deep / "data", false, deep_parents);
    dorvane::leftovers::target_claimed(deep / "data", claimed->get());
    dorvane::leftovers::note_target("/srv/tblspc", true, {});
    dorvane::leftovers::note_staging("/tmp/dorvane-unpack-a");
    dorvane::leftovers::note_staging("/tmp/dorvane-unpack-b");
    dorvane::leftovers::staging_made("/tmp/dorvane-unpack-b", {7, 9});
    // Of the two staging directories the first is withdrawn here, so the state must end with the
    // second alone, under the identity {7, 9}.
    dorvane::leftovers::staging_removed("/tmp/dorvane-unpack-a");
    dorvane::leftovers::note_backup("/srv/backups", "MXA1");
    dorvane::leftovers::backup_dir_made({3, 4});
    dorvane::leftovers::note_remote_target("/remote/a/data", false, {"/remote/a"});
    dorvane::leftovers::remote_target_made("/remote/a/data");
    dorvane::leftovers::set_channel(-1);
    ::close(channel[1]);
    dorvane::leftovers::note_staging("/tmp/unsent");  // no channel: not sent, no failure
    Sent sent = read_all(channel[0]);
    ::close(channel[0]);
    ASSERT_EQ(sent.descriptors.size(), 1u);

    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                              std::size_t{4099}, sent.bytes.size()}) {
        SCOPED_TRACE(piece);
        dorvane::leftovers::Reader reader;
        for (std::size_t at = 0; at < sent.bytes.size(); at += piece) {
            std::vector<sys::Fd> with;
            // The descriptor comes with the first piece, before the bytes of the claim are
            // complete, so the Reader must keep it until then. Each round gets a duplicate because
            // feed takes ownership, and the original is still needed after the loop.
            if (at == 0) {
                with.emplace_back(::dup(sent.descriptors[0].get()));
            }
            reader.feed(std::string_view(sent.bytes).substr(at, piece), std::move(with));
        }
        const auto& state = reader.state();
        // Targets stand in the order they were noted: the claimed one, the tablespace, the remote
        // one.
        ASSERT_EQ(state.targets.size(), 3u);
        EXPECT_EQ(state.targets[0].path, deep / "data");
        EXPECT_FALSE(state.targets[0].existed);
        EXPECT_EQ(state.targets[0].missing_parents, deep_parents);
        EXPECT_TRUE(state.targets[0].made);
        ASSERT_TRUE(state.targets[0].claimed.has_value());
        EXPECT_EQ(*state.targets[0].claimed,
                  (dorvane::leftovers::Identity{claimed_status.st_dev, claimed_status.st_ino}));
        ASSERT_TRUE(state.targets[0].claim != nullptr);
        // The descriptor's number may differ after passing and duplicating, so the inode shows
        // that it is still the same directory.
        struct ::stat passed {};
        ASSERT_EQ(::fstat(state.targets[0].claim->get(), &passed), 0);
        EXPECT_EQ(passed.st_ino, claimed_status.st_ino);
        EXPECT_TRUE(state.targets[1].existed);
        EXPECT_FALSE(state.targets[1].claimed.has_value());
        EXPECT_FALSE(state.targets[1].remote);
        EXPECT_TRUE(state.targets[2].remote);
        EXPECT_TRUE(state.targets[2].made);
        EXPECT_EQ(state.targets[2].missing_parents, std::vector<fs::path>{"/remote/a"});
        ASSERT_EQ(state.staging.size(), 1u);
        EXPECT_EQ(state.staging[0].path, fs::path("/tmp/dorvane-unpack-b"));
        EXPECT_EQ(state.staging[0].made, (dorvane::leftovers::Identity{7, 9}));
        ASSERT_TRUE(state.backup.has_value());
        EXPECT_EQ(state.backup->catalog_dir, fs::path("/srv/backups"));
        EXPECT_EQ(state.backup->identifier, "MXA1");
        EXPECT_EQ(state.backup->made, (dorvane::leftovers::Identity{3, 4}));
    }

    // A finished run: its targets need no taking back.
    dorvane::leftovers::Reader reader;
    reader.feed(sent.bytes, std::move(sent.descriptors));
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel.data()), 0);
    dorvane::leftovers::set_channel(channel[1]);
    dorvane::leftovers::targets_settled();
    dorvane::leftovers::set_channel(-1);
    ::close(channel[1]);
    Sent settled = read_all(channel[0]);
    ::close(channel[0]);
    // The second transmission goes to the Reader that already holds the first one's state;
    // targets_settled must clear the targets and leave the staging entry.
    reader.feed(settled.bytes);
    EXPECT_TRUE(reader.state().targets.empty());
    EXPECT_EQ(reader.state().staging.size(), 1u);
}

// The hold seam stops a run only at the tests' own FIFO, and only at its first arrival
// at the moment: a FIFO under another name, or a second arrival, goes on at once,
// whoever set the variable.
TEST(Leftovers, TheHoldSeamHoldsOnlyAtTheTestsOwnFifoAndOnlyOnce) {
    dorvane::testing::TempDir tmp;
    const auto returns_at_once = [](const std::string& value) {
        // Declared before the future, so it is destroyed after it: the variable stays set until
        // the thread has finished.
        const dorvane::testing::EnvGuard hold("DORVANE_TEST_HOLD", value);
        auto run = std::async(std::launch::async, [] { dorvane::leftovers::hold_point("moment"); });
        return run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    const fs::path other = tmp / "fifo";
    // A real FIFO with no one at its other end, so that opening it to wait would block and only
    // its name can let the run go on.
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    EXPECT_TRUE(returns_at_once("moment:" + other.string()));

    dorvane::testing::HoldPoint held(tmp.path(), "moment");
    {
        const dorvane::testing::EnvGuard hold("DORVANE_TEST_HOLD", held.env().substr(held.env().find('=') + 1));
        auto run = std::async(std::launch::async, [] { dorvane::leftovers::hold_point("moment"); });
        // First the arrival, then the 200 ms without an end: in this order the timeout means a
        // stopped run and not a thread that has yet to start.
        ASSERT_TRUE(held.reached());
        EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // Must come before the block ends, since a future from std::async waits for its thread
        // when destroyed.
        held.release();
        EXPECT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_TRUE(returns_at_once(held.env().substr(held.env().find('=') + 1)));
}

}  // namespace
