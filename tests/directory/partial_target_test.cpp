#include "directory/partial_target.hpp"

#include <gtest/gtest.h>

#include "errors/chain.hpp"
#include "locale.hpp"
#include "support/files.hpp"
#include "support/immutable.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tolmen/tolmen.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::directory::partial_target::PartialTarget;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// Only what the run wrote goes: a target it made goes whole, one that was empty is
// emptied and kept, one that held anything is never touched.
TEST(PartialTarget, TakesBackOnlyWhatItWrote) {
    TempDir tmp;
    const fs::path missing = tmp / "missing";
    const fs::path empty = tmp / "empty";
    const fs::path held = tmp / "held";
    fs::create_directories(empty);
    write_file(held / "mine", "user data");

    PartialTarget written;
    for (const fs::path& target : {missing, empty, held}) {
        ASSERT_TRUE(written.claim(target, 0750).has_value());
    }
    write_file(missing / "base" / "1" / "2", "copied");
    write_file(empty / "global" / "pg_control", "copied");
    write_file(held / "copied", "copied");
    ASSERT_TRUE(written.remove().has_value());

    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_directory(empty));
    EXPECT_TRUE(fs::is_empty(empty));
    EXPECT_TRUE(fs::exists(held / "mine"));
    EXPECT_TRUE(fs::exists(held / "copied"));
}

// A target the run only created, refused before anything was copied into it, goes
// without a word: "was removed" is said only where something written was removed.
TEST(PartialTarget, SaysRemovedOnlyWhereSomethingWasWritten) {
    const auto log = dorvane::testing::capture_log_in_english();
    TempDir tmp;
    const fs::path created = tmp / "created";
    const fs::path filled = tmp / "filled";
    PartialTarget written;
    ASSERT_TRUE(written.claim(created, 0750).has_value());
    ASSERT_TRUE(written.claim(filled, 0750).has_value());
    write_file(filled / "base" / "1" / "2", "copied");
    ASSERT_TRUE(written.remove().has_value());
    logging::reset_for_tests();
    tolmen::reset_for_tests();

    EXPECT_FALSE(fs::exists(created));
    EXPECT_FALSE(fs::exists(filled));
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_NE(log->lines[0].find("What this run wrote into \"" + filled.string() + "\" was removed"),
              std::string::npos)
        << log->lines[0];
}

// What cannot be removed is named as a partial copy, and a failure carries it as its
// last cause.
TEST(PartialTarget, WhatCannotBeRemovedIsNamed) {
    ASSERT_TRUE(dorvane::locale::setup_tolmen().has_value());
    TempDir tmp;
    const fs::path target = tmp / "data";
    PartialTarget written;
    ASSERT_TRUE(written.claim(target, 0750).has_value());
    write_file(target / "stuck", "copied");
    if (!dorvane::testing::set_immutable(target / "stuck", true)) {
        GTEST_SKIP() << "no immutable attribute here";
    }
    const auto removed = written.remove();
    dorvane::testing::set_immutable(target / "stuck", false);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().key(), "partial_copy_left");
    EXPECT_EQ(removed.error().arg("path"), target.string());

    using Failure = ::errors::Error<int>;
    const Failure failure(7, ::errors::Message::text("the copy failed"),
                          ::errors::share(::errors::TextError("No space left on device")));
    dorvane::testing::set_immutable(target / "stuck", true);
    const Failure reported = written.after_failure(failure);
    dorvane::testing::set_immutable(target / "stuck", false);
    const std::string chain = ::errors::chain_text(reported);
    EXPECT_EQ(reported.kind(), 7);
    EXPECT_NE(chain.find("No space left on device\n  -> \"" + target.string() + "\" holds a partial copy"),
              std::string::npos)
        << chain;
}

}  // namespace

namespace {

// A claim holds the target for the run: a second claim on the same directory (a link
// to it included) is refused naming it, and taking back acts only on the directory the
// claim took, not on another one put at its path since.
TEST(PartialTarget, TakesBackOnlyTheDirectoryItClaimed) {
    TempDir tmp;
    const fs::path made = tmp / "made" / "on the way" / "data";
    const fs::path empty = tmp / "empty";
    const fs::path link = tmp / "link";
    fs::create_directories(empty);
    fs::create_directory_symlink(empty, link);

    PartialTarget first;
    ASSERT_TRUE(first.claim(made, 0750).has_value());
    ASSERT_TRUE(first.claim(link, 0750).has_value());
    EXPECT_TRUE(fs::is_directory(made));
    for (const fs::path& taken : {made, empty, link}) {
        SCOPED_TRACE(taken);
        PartialTarget second;
        auto refused = second.claim(taken, 0750);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), dorvane::directory::ErrorKind::TargetInUse);
        EXPECT_EQ(refused.error().message().key, "target_in_use");
        EXPECT_EQ(refused.error().message().args, (tolmen::Args{{"path", taken.string()}}));
        // The refused claim takes back nothing of the first.
        ASSERT_TRUE(second.remove().has_value());
        EXPECT_TRUE(fs::is_directory(taken));
    }
    write_file(empty / "copied", "copied");

    // Another directory now stands where the claimed one was: it is not the run's.
    fs::rename(made, tmp / "moved");
    write_file(made / "theirs", "someone else's");
    ASSERT_TRUE(first.remove().has_value());
    EXPECT_TRUE(fs::exists(made / "theirs"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_empty(empty));
}

// A target the run noted but had not claimed when it was stopped held nothing it wrote:
// only an empty directory at its path, which no other run holds, is taken back (the
// run made it and was stopped before claiming it), with the parents it made.
TEST(PartialTarget, ATargetNotedButNotClaimedGoesOnlyAsAnEmptyDirectoryNoOneHolds) {
    TempDir tmp;
    const fs::path made = tmp / "made" / "data";
    const fs::path filled = tmp / "filled";
    const fs::path held = tmp / "held";
    fs::create_directories(made);
    write_file(filled / "theirs", "someone else's");
    PartialTarget other;
    ASSERT_TRUE(other.claim(held, 0750).has_value());
    std::vector<dorvane::leftovers::Target> notes;
    for (const auto& [path, parents] : std::vector<std::pair<fs::path, std::vector<fs::path>>>{
             {made, {tmp / "made"}}, {filled, {}}, {held, {}}}) {
        notes.push_back({.path = path, .existed = false, .remote = false, .missing_parents = parents, .made = false,
                         .claimed = std::nullopt, .claim = nullptr});
    }
    ASSERT_TRUE(PartialTarget::from_notes(notes).remove().has_value());
    EXPECT_FALSE(fs::exists(tmp / "made"));
    EXPECT_EQ(dorvane::testing::read_file(filled / "theirs"), "someone else's");
    EXPECT_TRUE(fs::is_directory(held));
}

}  // namespace
