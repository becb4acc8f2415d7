// A rename that refuses a taken name leaves both files as they were.
#include "sys/rename.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as "", so callers compare against non-empty contents to
// tell the two apart.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(RenameNoReplace, MovesToAFreeNameAndRefusesATakenOne) {
    dorvane::testing::TempDir dir;
    // Each temporary stream closes at the end of its statement, so the bytes are in the file
    // before any rename.
    std::ofstream(dir / "new") << "new";
    std::ofstream(dir / "taken") << "kept";

    const auto refused = sys::rename_noreplace(dir / "new", dir / "taken");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), EEXIST);
    // The error names the destination, the path that was taken, not the source.
    EXPECT_EQ(refused.error().path(), dir / "taken");
    EXPECT_EQ(slurp(dir / "taken"), "kept");
    EXPECT_EQ(slurp(dir / "new"), "new");

    ASSERT_TRUE(sys::rename_noreplace(dir / "new", dir / "free").has_value());
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(slurp(dir / "free"), "new");
}

}  // namespace
