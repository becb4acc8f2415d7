// The restore target's own operations, each run against both sides: this host, and the
// host of a remote restore through the test SSH server. What a restore or a replica
// does with a target must come out the same whichever side it lies on.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/local_target.hpp"
#include "directory/remote_target.hpp"
#include "errors/try.hpp"
#include "files/config/config.hpp"
#include "locale.hpp"
#include "subcommands/restore/remote_connection.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/ssh_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "sys/sys.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::directory::restore_target::RestoreTarget;
using dorvane::directory::restore_target::SourceFile;
using dorvane::subcommands::restore::remote_restore::RemoteConnection;
using dorvane::testing::EnvGuard;
using dorvane::testing::read_file;
using dorvane::testing::SshAgent;
using dorvane::testing::SshClientHome;
using dorvane::testing::SshServer;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// One SSH server serves the whole suite through the static members, while each test gets its own
// client home, environment changes and agent. A server that cannot start is no failure here: its
// reason is kept in `skip_reason_`, and the local side is still tested.
class RestoreTargetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        (void)dorvane::locale::setup_tolmen();
        auto started = SshServer::start();
        if (started) {
            server_ = started->release();
        } else {
            skip_reason_ = started.error();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Connects through an agent holding the authorised key.
    [[nodiscard]] std::unique_ptr<RemoteConnection> connect() {
        // Null means either that there is no server, which the test reports as a side left out, or
        // that connecting failed, which is recorded as a failure below. The caller tells the two
        // apart by looking at `server_`.
        if (server_ == nullptr) {
            return nullptr;
        }
        // The host key and HOME must be in place before the connection is opened, as the client
        // looks for known hosts below its home.
        home_.write_known_hosts({server_->known_hosts_line("ed25519")});
        // The guards are members rather than locals so that HOME and SSH_AUTH_SOCK keep their
        // values after connect() returns, for as long as the test uses the connection.
        home_env_.emplace("HOME", home_.path().string());
        agent_ = std::make_unique<SshAgent>(std::vector<fs::path>{server_->authorized_key()});
        agent_env_.emplace("SSH_AUTH_SOCK", agent_->socket().string());
        auto link = RemoteConnection::new_(server_->user() + "@" + server_->address());
        if (!link) {
            // ADD_FAILURE marks the test as failed without ending it, so the local side still runs
            // and shows whether the fault is the remote side's alone.
            ADD_FAILURE() << errors::chain_text(link.error()) << "\n" << server_->log_text();
            return nullptr;
        }
        return std::move(*link);
    }

    // Owned by the suite: taken over with release() in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static inline SshServer* server_ = nullptr;
    static inline std::string skip_reason_;
    SshClientHome home_;
    std::optional<EnvGuard> home_env_;
    std::optional<EnvGuard> agent_env_;
    std::unique_ptr<SshAgent> agent_;
};

// Opens a file as a copy's source. The status is read from the open descriptor, not from the path,
// so both describe the same file. The descriptor moves into the result, which is why the test
// calls this anew for each copy.
SourceFile opened(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(fd.has_value());
    struct ::stat status {};
    ::fstat(fd->get(), &status);
    return SourceFile{std::move(*fd), status, path};
}

// lstat describes a link itself rather than what it leads to. The mask drops the file type and
// keeps the permission, set-id and sticky bits: 0100640 becomes 0640.
unsigned mode_of(const fs::path& path) {
    struct ::stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Runs one sequence of operations on each side in turn and checks the outcome directly in this
// host's file system. That works for the remote side too, because the test's SSH server runs on
// this same host.
TEST_F(RestoreTargetTest, BothSidesKeepTheSameRules) {
    auto link = connect();
    struct Side {
        const char* name;
        // Both claims are given the common RestoreTarget type, so nothing after the claim can
        // depend on which side it is.
        std::function<std::expected<std::unique_ptr<RestoreTarget>, dorvane::directory::Error>(const fs::path&)> claim;
    };
    std::vector<Side> sides{{"local", [](const fs::path& path) -> std::expected<std::unique_ptr<RestoreTarget>,
                                                                               dorvane::directory::Error> {
                                 return TRY(dorvane::directory::local_target::LocalTarget::claim(path, 0750));
                             }}};
    if (link) {
        // The lambda holds `link` by reference, so `link` has to outlive `sides`; being declared
        // first, it is destroyed last.
        sides.push_back({"remote", [&](const fs::path& path) -> std::expected<std::unique_ptr<RestoreTarget>,
                                                                            dorvane::directory::Error> {
                             return TRY(dorvane::directory::remote_target::RemoteTarget::claim(link->host(), path));
                         }});
    } else if (server_ == nullptr) {
        std::cerr << "remote side left out: no SSH server here: " << skip_reason_ << "\n";
    }
    const TempDir source("dorvane-source-");
    write_file(source / "relation", "pages");
    // Set explicitly so that the mode expected of the copy does not depend on the umask.
    fs::permissions(source / "relation", static_cast<fs::perms>(0640));

    for (const Side& side : sides) {
        SCOPED_TRACE(side.name);
        TempDir work("dorvane-target-");
        dorvane::testing::chown_to_postgres(work.path());
        // Neither "new" nor "data" exists yet, so the claim has to make both, and take_back() at
        // the end has to remove both.
        const fs::path root = work / "new" / "data";
        const fs::path place = work / "place";
        const fs::path full = work / "full";
        write_file(full / "stray", "someone's");
        dorvane::testing::chown_to_postgres(full);
        dorvane::testing::chown_to_postgres(full / "stray");

        auto claimed = side.claim(root);
        ASSERT_TRUE(claimed.has_value()) << errors::chain_text(claimed.error());
        RestoreTarget& target = **claimed;
        EXPECT_TRUE(fs::is_directory(root));
        EXPECT_EQ(target.is_empty(""), true);

        // Directories are made with their parents; files are made new, with the
        // source's mode, and replace what stood at their names.
        ASSERT_TRUE(target.make_directory("base/1", 0700).has_value());
        // The link at the copy's destination leads to the source itself. A copy that wrote through
        // it would change the source and leave the link standing.
        fs::create_symlink(source / "relation", root / "base" / "1" / "16384");
        const auto copied = target.copy_file(opened(source / "relation"), "base/1/16384");
        ASSERT_TRUE(copied.has_value()) << errors::chain_text(copied.error());
        EXPECT_EQ(*copied, 5u);
        EXPECT_FALSE(fs::is_symlink(root / "base" / "1" / "16384"));
        EXPECT_EQ(read_file(root / "base" / "1" / "16384"), "pages");
        EXPECT_EQ(mode_of(root / "base" / "1" / "16384"), 0640u);
        EXPECT_EQ(target.holds_file("base/1/16384"), true);
        // A directory is answered with false, not with an error.
        EXPECT_EQ(target.holds_file("base/1"), false);
        EXPECT_EQ(target.is_empty("base"), false);
        ASSERT_TRUE(target.set_mode("base", 0750).has_value());
        EXPECT_EQ(mode_of(root / "base"), 0750u);
        ASSERT_TRUE(target.remove_file("base/1/16384").has_value());
        // symlink_status does not follow links, so even a dangling link left at the name would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "base" / "1" / "16384")));
        // Removing a name that is not there succeeds.
        ASSERT_TRUE(target.remove_file("base/1/none").has_value());

        // Settings files are read only as regular files and replaced whole.
        const auto settings = target.settings();
        ASSERT_TRUE(settings->open().has_value());
        ASSERT_TRUE(settings->replace("x.conf", "a = 'b'\n", 0600, false).has_value());
        EXPECT_EQ(read_file(root / "x.conf"), "a = 'b'\n");
        EXPECT_EQ(mode_of(root / "x.conf"), 0600u);
        // The outer value() unwraps success or error, the inner optional tells whether there was
        // such a file: a missing one is an empty result, not an error.
        EXPECT_EQ(settings->read("x.conf").value(), std::optional<std::string>("a = 'b'\n"));
        EXPECT_EQ(settings->read("none.conf").value(), std::nullopt);
        // To read() a link looks like a missing file, even though its target is readable.
        // replace() then puts a regular file in the link's stead, and the source keeps its
        // "pages".
        fs::create_symlink(source / "relation", root / "linked.conf");
        EXPECT_EQ(settings->read("linked.conf").value(), std::nullopt);
        ASSERT_TRUE(settings->replace("linked.conf", "c = 'd'\n", 0666, true).has_value());
        EXPECT_FALSE(fs::is_symlink(root / "linked.conf"));
        EXPECT_EQ(read_file(source / "relation"), "pages");

        // A tablespace's place is claimed when it is linked: made where missing,
        // refused when it holds anything.
        ASSERT_TRUE(target.link_place("pg_tblspc/16385", place).has_value());
        EXPECT_EQ(fs::read_symlink(root / "pg_tblspc" / "16385"), place);
        EXPECT_TRUE(fs::is_directory(place));
        const auto refused = target.link_place("pg_tblspc/16386", full);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(read_file(full / "stray"), "someone's");
        // Paths below the tablespace go through the link the target has just made, so the file
        // must turn up in `place`.
        ASSERT_TRUE(target.make_directory("pg_tblspc/16385/PG_15_1", 0700).has_value());
        ASSERT_TRUE(target.copy_file(opened(source / "relation"), "pg_tblspc/16385/PG_15_1/f").has_value());
        EXPECT_EQ(read_file(place / "PG_15_1" / "f"), "pages");

        // The claims must hold before the swap below, or the later refusal would prove nothing
        // about it.
        ASSERT_TRUE(target.check_claims().has_value());
        ASSERT_TRUE(target.sync().has_value());

        // A claimed place swapped for a link is seen; the run takes back what it made
        // and leaves alone what now stands at a claimed path.
        fs::rename(place, work / "moved");
        fs::create_directories(work / "elsewhere");
        fs::create_directory_symlink(work / "elsewhere", place);
        const auto swapped = target.check_claims();
        ASSERT_FALSE(swapped.has_value());
        EXPECT_EQ(swapped.error().kind(), dorvane::directory::ErrorKind::TargetSwapped);
        // The error names the claimed place itself, not the link below pg_tblspc that leads there.
        EXPECT_EQ(swapped.error().arg("path"), place.string());
        // Taking back succeeds despite the swap: the root goes with the parent made for it, while
        // the link now at `place`, the directory behind it and the refused directory's file stay.
        EXPECT_TRUE(target.take_back().has_value());
        EXPECT_FALSE(fs::exists(work / "new"));
        EXPECT_TRUE(fs::is_symlink(place));
        EXPECT_TRUE(fs::is_directory(work / "elsewhere"));
        EXPECT_EQ(read_file(full / "stray"), "someone's");
    }
}

}  // namespace
