// What an archive's modes leave when it is unpacked by one worker or by several, as
// a user who is not root unpacks it (root passes every mode): the same tree, or the
// same failure, whatever the number of workers, and a failed unpacking leaves no
// target behind, read-only directories included.
#include <gtest/gtest.h>

#include <unistd.h>

#include "archive_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using archive_test::mode_of;
using archive_test::quote;
using archive_test::run;
using archive_test::snapshot;
using archive_test::TempDir;
using archive_test::write_file;

constexpr uid_t k_nobody = 65534;

struct Case {
    const char* name;
    // Python over the helpers of `k_tar_prelude`; setting CUT cuts the archive there.
    const char* body;
    // Empty: unpacked; otherwise what the failure says.
    std::string fails_with = {};
};

TEST(UnpackModes, AnyNumberOfWorkersLeavesWhatOneLeaves) {
    const std::vector<Case> cases = {
        {"read-only directories listed after their files",
         "for i in range(80): f('ro/f%d' % i, b'x' * (i * 700))\n"
         "f('ro/big', b'y' * (3 << 20)); f('ro/sub/g', b'g'); f('ro/sub/deeper/h', b'h')\n"
         "d('ro/sub', 0o500); d('ro', 0o555); f('after', b'z')"},
        {"a read-only directory listed before a file below it", "d('ro', 0o500); f('ro/late', b'late')",
         "Permission denied"},
        // The first failure in archive order is the one reported: not the cut archive
        // the reading thread meets after it.
        {"an earlier file refused, the archive cut in a later one",
         "f('ro/kept', b'k'); d('ro', 0o500); f('ro/refused', b'r' * 5000)\n"
         "CUT = t.offset + 512 + 2000; f('later', b'q' * 9000)",
         "Permission denied"},
    };

    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    std::string script = archive_test::k_tar_prelude;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path tar = dir / (std::to_string(i) + ".tar");
        script += fmt::format("t = tarfile.open({}, 'w', format=tarfile.GNU_FORMAT)\nCUT = None\n{}\nt.close()\n"
                              "if CUT: open({}, 'r+b').truncate(CUT)\n",
                              quote(tar), cases[i].body, quote(tar));
    }
    write_file(dir / "make.py", script);
    ASSERT_EQ(run("python3 " + quote(dir / "make.py")).first, 0);

    const fs::path targets = dir / "targets";
    fs::create_directory(targets);
    ASSERT_EQ(::chown(targets.c_str(), k_nobody, k_nobody), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path archive = dir / (std::to_string(i) + ".tar.lz4");
        ASSERT_EQ(run("lz4 -q -f " + quote(dir / (std::to_string(i) + ".tar")) + " " + quote(archive)).first, 0);
        std::optional<std::map<std::string, std::string>> one_tree;
        std::optional<std::string> one_error;
        // Several runs with eight workers: the order the workers finish in differs.
        for (const std::size_t workers : {1, 8, 8, 8}) {
            SCOPED_TRACE(fmt::format("{}, {} workers", c.name, workers));
            const fs::path target = targets / std::to_string(i) / "data";
            fs::remove_all(target.parent_path());
            const auto unpacked = dorvane::testing::run_command(
                {DORVANE_UNPACK_AS_NOBODY, archive.string(), target.string(), std::to_string(workers)});
            if (c.fails_with.empty()) {
                ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
                const auto tree = snapshot(target);
                EXPECT_EQ(mode_of(target / "ro") & 07777, 0555u);
                EXPECT_EQ(mode_of(target / "ro/sub") & 07777, 0500u);
                EXPECT_EQ(archive_test::read_file(target / "ro/big"), std::string(3 << 20, 'y'));
                EXPECT_EQ(tree.size(), 87u);
                if (one_tree) {
                    EXPECT_EQ(tree, *one_tree);
                } else {
                    one_tree = tree;
                }
                continue;
            }
            // Failed, and taken back whole: the run made the target.
            EXPECT_EQ(unpacked.exit_code, 1) << unpacked.err;
            EXPECT_NE(unpacked.err.find(c.fails_with), std::string::npos) << unpacked.err;
            EXPECT_FALSE(fs::exists(target)) << unpacked.err;
            if (one_error) {
                EXPECT_EQ(unpacked.err, *one_error);
            } else {
                one_error = unpacked.err;
            }
        }
    }
}

}  // namespace
