#include "leftovers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// What the child sends, read by the parent in pieces of every size: the state comes out
// the same however the reads cut the frames.
TEST(Leftovers, NotesAddUpToWhatIsLeftHoweverTheReadsCutThem) {
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    dorvane::leftovers::set_channel(pipe[1]);
    dorvane::leftovers::note_target("/srv/restore/data", false, {"/srv/restore"});
    dorvane::leftovers::note_target("/srv/tblspc", true, {});
    dorvane::leftovers::note_staging("/tmp/dorvane-unpack-a");
    dorvane::leftovers::note_staging("/tmp/dorvane-unpack-b");
    dorvane::leftovers::staging_removed("/tmp/dorvane-unpack-a");
    dorvane::leftovers::note_backup("/srv/backups", "MXA1");
    dorvane::leftovers::note_remote_target("/remote/data", false);
    dorvane::leftovers::set_channel(-1);
    ::close(pipe[1]);
    dorvane::leftovers::note_staging("/tmp/unsent");  // no channel: not sent, no failure
    std::string sent;
    std::array<char, 4096> buffer{};
    for (ssize_t n; (n = ::read(pipe[0], buffer.data(), buffer.size())) > 0;) {
        sent.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);

    for (std::size_t piece = 1; piece <= sent.size(); piece += piece < 8 ? 1 : 7) {
        SCOPED_TRACE(piece);
        dorvane::leftovers::Reader reader;
        for (std::size_t at = 0; at < sent.size(); at += piece) {
            reader.feed(std::string_view(sent).substr(at, piece));
        }
        const auto& state = reader.state();
        ASSERT_EQ(state.targets.size(), 3u);
        EXPECT_EQ(state.targets[0].path, fs::path("/srv/restore/data"));
        EXPECT_FALSE(state.targets[0].existed);
        EXPECT_EQ(state.targets[0].missing_parents, std::vector<fs::path>{"/srv/restore"});
        EXPECT_TRUE(state.targets[1].existed);
        EXPECT_FALSE(state.targets[1].remote);
        EXPECT_TRUE(state.targets[2].remote);
        EXPECT_EQ(state.staging, std::vector<fs::path>{"/tmp/dorvane-unpack-b"});
        ASSERT_TRUE(state.backup.has_value());
        EXPECT_EQ(state.backup->catalog_dir, fs::path("/srv/backups"));
        EXPECT_EQ(state.backup->identifier, "MXA1");
    }

    // A finished run: its targets and its backup need no taking back.
    dorvane::leftovers::Reader reader;
    reader.feed(sent);
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    dorvane::leftovers::set_channel(pipe[1]);
    dorvane::leftovers::targets_settled();
    dorvane::leftovers::backup_ended("MXA1");
    dorvane::leftovers::set_channel(-1);
    ::close(pipe[1]);
    const ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
    ::close(pipe[0]);
    ASSERT_GT(n, 0);
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    EXPECT_TRUE(reader.state().targets.empty());
    EXPECT_FALSE(reader.state().backup.has_value());
    EXPECT_EQ(reader.state().staging.size(), 1u);
}

}  // namespace
