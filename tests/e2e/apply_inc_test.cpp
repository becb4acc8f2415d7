// `apply-inc` as a remote restore runs it: the real binary, one increment per run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "incremental/bitmap.hpp"
#include "support/files.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::incremental::bitmap::SerializedPage;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The increment of whole-page records, page i filled with `fill[i]`.
std::string increment(const std::vector<std::pair<std::uint64_t, char>>& pages) {
    // Records are joined back to back in the order given, with no header or count around them, so
    // a test can cut the increment at a chosen byte and know which record it lands in.
    std::string bytes;
    for (const auto& [number, fill] : pages) {
        SerializedPage page;
        page.page_number = number;
        page.data.fill(static_cast<std::byte>(fill));
        const auto record = dorvane::incremental::bitmap::encode_record(page);
        bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
    return bytes;
}

class ApplyIncTest : public ::testing::Test {
protected:
    // Puts the subcommand name in front, so each test passes only its options; an empty list
    // therefore runs a bare `apply-inc`.
    Outcome run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"apply-inc"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = dorvane::testing::run_dorvane_clean(argv);
        return Outcome{result.exit_code, std::move(result.out), std::move(result.err)};
    }

    // GoogleTest builds a new fixture for each test, so the file names used in one test cannot
    // meet those of another.
    TempDir dir_;
};

TEST_F(ApplyIncTest, AppliesTheIncrementToItsBaseAndRemovesIt) {
    const fs::path base = dir_ / "16390";
    write_file(base, std::string(8192, 'a') + std::string(8192, 'b'));
    // The base has pages 0 and 1. Page 1 is overwritten, page 0 has no record and keeps its 'a',
    // and page 3 lies past the end, so the file grows to four pages (32768 bytes) and the skipped
    // page 2 reads as zeros.
    write_file(dir_ / "16390_incremental", increment({{1, 'x'}, {3, 'y'}}));
    const Outcome r = run({"-i", (dir_ / "16390_incremental").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(read_file(base), std::string(8192, 'a') + std::string(8192, 'x') + std::string(8192, '\0') +
                               std::string(8192, 'y'));
    EXPECT_FALSE(fs::exists(dir_ / "16390_incremental"));

    // Without a base file the base is made from the increment.
    write_file(dir_ / "16391_incremental", increment({{0, 'z'}}));
    EXPECT_EQ(run({"--increment-file", (dir_ / "16391_incremental").string()}).status, 0);
    EXPECT_EQ(read_file(dir_ / "16391"), std::string(8192, 'z'));

    // A bare name is taken in the working directory.
    write_file(dir_ / "16393_incremental", increment({{0, 'w'}}));
    // The working directory belongs to the whole test process, so it is put back right after the
    // run, before any check or later test depends on it.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_.path());
    const Outcome bare = run({"-i", "16393_incremental"});
    fs::current_path(cwd);
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(read_file(dir_ / "16393"), std::string(8192, 'w'));

    // A name without the suffix is no increment: nothing happens.
    const Outcome plain = run({"-i", base.string()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.err.empty());
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(ApplyIncTest, FailuresEndWithTheirChainAndStatusOne) {
    // The name carries the suffix, so the run gets past the check that lets other names through
    // with status 0 and fails on the absent file instead.
    const Outcome missing = run({"-i", (dir_ / "none_incremental").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Error while applying increment file \"" + (dir_ / "none_incremental").string() +
                               "\"\nCaused by:\n  -> FileError\n  -> \"" + (dir_ / "none_incremental").string() +
                               "\" is not a file"),
              std::string::npos)
        << missing.err;

    // A cut-short increment fails, its whole records applied, and is kept for a look.
    write_file(dir_ / "16392", std::string(8192, 'a'));
    // One record takes 8218 bytes, so the cut at 13218 keeps the record of page 0 whole and leaves
    // 5000 bytes of the one for page 1.
    write_file(dir_ / "16392_incremental", increment({{0, 'x'}, {1, 'y'}}).substr(0, 8218 + 5000));
    const Outcome cut = run({"-i", (dir_ / "16392_incremental").string()});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("  -> BitmapError\n  -> Unexpected end of the incremental file"), std::string::npos)
        << cut.err;
    // Exactly one page: nothing of the partial second record reached the base, which would
    // otherwise have grown past 8192 bytes.
    EXPECT_EQ(read_file(dir_ / "16392"), std::string(8192, 'x'));
    EXPECT_TRUE(fs::exists(dir_ / "16392_incremental"));

    // The same on a visibility map removes the map with a warning and succeeds.
    write_file(dir_ / "16392_vm", std::string(8192, 'a'));
    // The cut is the same as above; only the `_vm` in the name turns the failure into a success.
    write_file(dir_ / "16392_vm_incremental", increment({{0, 'x'}, {1, 'y'}}).substr(0, 8218 + 5000));
    const Outcome map = run({"-i", (dir_ / "16392_vm_incremental").string()});
    EXPECT_EQ(map.status, 0);
    // Status 0 does not mean a silent run here: the warning still goes to standard error.
    EXPECT_NE(map.err.find("the file is removed and the server will rebuild it"), std::string::npos) << map.err;
    EXPECT_FALSE(fs::exists(dir_ / "16392_vm"));
    EXPECT_FALSE(fs::exists(dir_ / "16392_vm_incremental"));
}

TEST_F(ApplyIncTest, VersionAnswersAndMissingOptionIsACommandLineError) {
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.err.empty());
    EXPECT_NE(version.out.find("apply-inc"), std::string::npos) << version.out;
    // Status 2 keeps a wrong command line apart from an increment that failed to apply, which ends
    // with 1.
    EXPECT_EQ(run({}).status, 2);
}

}  // namespace
