/*
 * Covers two parts of a restore to another host: splitting a connection text into user, password,
 * host and port, and applying an increment through a RemoteTarget. The second part runs against
 * ApplyingHost, an in-memory host that answers what claiming an empty directory asks, records the
 * paths it is told to apply and returns an error once one is set. Its remaining calls fail the
 * test, so a target that starts to use another remote operation is noticed.
 */
#include "subcommands/restore/remote_restore.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/remote_target.hpp"
#include "incremental/incremental.hpp"

#include "errors/chain.hpp"
#include "subcommands/restore/restore.hpp"

namespace dorvane::subcommands::restore::remote_restore {
namespace {

TEST(ConnectionTextTest, SplitsUserPasswordHostAndPort) {
    struct Case {
        std::string text;
        std::string user;  // "*": the local user's name
        // Absent and empty differ: "alice@db1" has no password, while "u:@h" has one of length
        // zero because the colon is there.
        std::optional<std::string> password;
        // The address carries the port even when the text leaves it out, and keeps the brackets of
        // an IPv6 host: "[::1]:2200" here against "::1" in host.
        std::string address;
        std::string host;
        std::uint16_t port;
    };
    // The first ":" of the user part ends the name and the rest is password, so "u:p:q@h" gives
    // "u" and "p:q".
    const std::vector<Case> cases = {
        {"alice@db1", "alice", std::nullopt, "db1:22", "db1", 22},
        {"db1:2222", "*", std::nullopt, "db1:2222", "db1", 2222},
        {"u:p:q@h", "u", "p:q", "h:22", "h", 22},
        {"u:@h", "u", "", "h:22", "h", 22},
        // A password may hold "@" and ":", a host neither: the last "@" ends the user part.
        {"u@h@x", "u@h", std::nullopt, "x:22", "x", 22},
        {"nxd:S3c@ret:x@db1:2200", "nxd", "S3c@ret:x", "db1:2200", "db1", 2200},
        {"u@[::1]:2200", "u", std::nullopt, "[::1]:2200", "::1", 2200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ConnectionText::parse(c.text);
        ASSERT_TRUE(parsed.has_value());
        if (c.user != "*") {
            EXPECT_EQ(parsed->user, c.user);
        } else {
            // The local name depends on the machine that runs the test, so it can only be required
            // not to be empty.
            EXPECT_FALSE(parsed->user.empty());
        }
        EXPECT_EQ(parsed->password, c.password);
        EXPECT_EQ(parsed->address, c.address);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
    // Ports that are empty, zero, one above the 16-bit maximum of 65535, or not purely digits. The
    // whole text is refused; there is no fallback to 22.
    for (const char* bad :
         {"u:secret@h:", "u:secret@h:0", "u:secret@h:65536", "u:secret@h:22x", "u:se@cret:x@h:x", "u:secret@h@h:2x"}) {
        SCOPED_TRACE(bad);
        const auto parsed = ConnectionText::parse(bad);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().key(), "ssh_bad_port");
        // The passwords here all contain "cret". Cutting "u:se@cret:x@h:x" at its first "@" would
        // leave "cret:x@h:x" in the message, which this search would find.
        EXPECT_EQ(parsed.error().arg("address").find("cret"), std::string::npos);
    }
}

// The remote host as the remote target sees it when it applies an increment: an empty
// directory to claim; it records what it is asked to apply and fails when told to.
class ApplyingHost final : public files::RemoteHost {
public:
    using Path = std::filesystem::path;
    std::expected<std::uint64_t, errors::CausePtr> send(const Path&, const Path&, std::uint32_t, bool) override {
        return std::unexpected(unused());
    }
    std::expected<std::uint64_t, errors::CausePtr> send_open(int, const Path&, const Path&, std::uint32_t) override {
        return std::unexpected(unused());
    }
    std::expected<std::optional<std::uint64_t>, errors::CausePtr> recv(const Path&, const Path&) override {
        return std::unexpected(unused());
    }
    std::expected<void, errors::CausePtr> create_path(const Path&, std::uint32_t) override {
        return std::unexpected(unused());
    }
    std::expected<void, errors::CausePtr> make_dir(const Path&, std::uint32_t) override {
        return std::unexpected(unused());
    }
    std::expected<bool, errors::CausePtr> check_dir(const Path&) override { return true; }
    std::expected<bool, errors::CausePtr> check_file(const Path&) override { return std::unexpected(unused()); }
    std::expected<std::optional<std::uint32_t>, errors::CausePtr> entry_mode(const Path&) override {
        // An octal mode with the directory type bit and permissions 0700, so the claimed path
        // looks like a private directory.
        return std::optional<std::uint32_t>(040700);
    }
    std::expected<void, errors::CausePtr> set_mode(const Path&, std::uint32_t) override {
        return std::unexpected(unused());
    }
    std::expected<std::vector<files::RemoteEntry>, errors::CausePtr> list(const Path&, bool) override {
        return std::vector<files::RemoteEntry>{};
    }
    std::expected<void, errors::CausePtr> symlink_force(const Path&, const Path&) override {
        return std::unexpected(unused());
    }
    std::expected<void, errors::CausePtr> remove_file(const Path&) override { return std::unexpected(unused()); }
    std::expected<void, errors::CausePtr> remove_empty_dir(const Path&) override { return std::unexpected(unused()); }
    std::expected<void, errors::CausePtr> sync_written(const Path&) override { return std::unexpected(unused()); }
    std::expected<void, errors::CausePtr> apply_incremental_file(const Path& path) override {
        // Recorded before the failure is looked at, so a refused call leaves its path in the list
        // too.
        applied.push_back(path);
        if (failure) {
            return std::unexpected(failure);
        }
        return {};
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so the caller still
    // gets an error to return.
    static errors::CausePtr unused() {
        ADD_FAILURE() << "unexpected call";
        return errors::share(errors::TextError("unexpected call"));
    }

    std::vector<Path> applied;
    // Null lets apply_incremental_file succeed; once set, it is returned from each further call.
    errors::CausePtr failure;
};

TEST(RemotePostUnpackTest, IncrementsOfAnArchiveAreAppliedOnTheRemoteHost) {
    ApplyingHost host;
    auto target = directory::remote_target::RemoteTarget::claim(host, "/r");
    ASSERT_TRUE(target.has_value());
    ASSERT_TRUE((*target)->apply_increment("base/5/16384_incremental").has_value());
    // The caller passes a path relative to the data directory; the host must get it joined to the
    // claimed "/r".
    EXPECT_EQ(host.applied, std::vector<std::filesystem::path>{"/r/base/5/16384_incremental"});

    host.failure = errors::share(errors::TextError("the remote apply-inc failed"));
    const auto failed = (*target)->apply_increment("base/5/16385_incremental");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), incremental::ErrorKind::RemoteError);
    // The host's own error must stay attached as the cause, directly below RemoteError, or the
    // reason for the failure would be lost.
    const std::string chain = errors::chain_text(failed.error());
    EXPECT_NE(chain.find("RemoteError\nCaused by:\n  -> the remote apply-inc failed"), std::string::npos) << chain;
}

}  // namespace
}  // namespace dorvane::subcommands::restore::remote_restore
