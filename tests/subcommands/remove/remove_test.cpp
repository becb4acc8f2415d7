// Which backups `remove` selects, and how a failed directory deletion is reported.
#include "subcommands/remove/remove.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_utils/tree_fixture.hpp"
#include "support/backup_chains.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::catalog::Backup;
using dorvane::catalog::Catalog;
using dorvane::subcommands::remove::ErrorKind;
using dorvane::subcommands::remove::RemoveOpt;

// F <- I1 <- I2, F <- J1 (a second branch on F), and an unrelated full backup G;
// identifiers in order of start time.
struct Chains {
    // Declared before the catalog, which is built from its path: members are constructed in this
    // order and destroyed in reverse, so the directory outlives the catalog.
    fs_test::TempDir tmp;
    Catalog catalog;
    std::map<std::string, std::string> id;  // F, I1, J1, I2, G -> identifier

    Chains() : catalog(*Catalog::with_directory(tmp.path())) {
        for (auto& [name, backup] : dorvane::testing::branching_chains()) {
            // Read the identifier before the next statement moves the backup away.
            id[name] = backup.identifier().text();
            EXPECT_TRUE(catalog.add_backup(std::move(backup)).has_value());
        }
    }

    // The selection as names (F, I1, ...).
    std::vector<std::string> names(const std::vector<Backup>& selection) const {
        // Keeps the order and the repetitions of the selection, since the tests compare both. The
        // map is searched by value because it leads from name to identifier.
        std::vector<std::string> out;
        for (const Backup& backup : selection) {
            for (const auto& [name, text] : id) {
                if (text == backup.identifier().text()) {
                    out.push_back(name);
                }
            }
        }
        return out;
    }
};

TEST(RemoveSelection, TableOfCases) {
    Chains chains;
    struct Case {
        // Names such as "F", turned into real identifiers through Chains::id before the call.
        std::vector<std::string> identifiers;
        bool single;
        bool prune;
        std::vector<std::string> selected;
    };
    // Without `single`, a backup that is both named and a descendant of another named one appears
    // once, and the order of the request does not matter: F with I2 equals I2 with F. With
    // `single`, the request is taken literally, so I1 given twice comes back twice and J1 stays
    // behind G. With `prune`, naming I1 narrows nothing: all five backups return in order of start
    // time. An empty request selects nothing and is no error.
    const std::vector<Case> cases = {
        // Every branch that rests on the backup goes, each descendant before its parent.
        {{"F"}, false, false, {"I2", "I1", "J1", "F"}},
        {{"I1"}, false, false, {"I2", "I1"}},
        {{"F", "I2"}, false, false, {"I2", "I1", "J1", "F"}},
        {{"I2", "F"}, false, false, {"I2", "I1", "J1", "F"}},
        {{"I1", "I1"}, false, false, {"I2", "I1"}},
        {{"I1"}, true, false, {"I1"}},
        {{"I1", "I1"}, true, false, {"I1", "I1"}},
        {{"G", "J1"}, true, false, {"G", "J1"}},
        {{"I1"}, true, true, {"F", "I1", "J1", "I2", "G"}},
        {{}, false, false, {}},
    };
    for (const Case& c : cases) {
        RemoveOpt opt;
        for (const std::string& name : c.identifiers) {
            // at() throws on a name the fixture does not have, where operator[] would quietly add
            // an empty identifier.
            opt.identifier.push_back(chains.id.at(name));
        }
        opt.single = c.single;
        opt.prune = c.prune;
        auto selection = dorvane::subcommands::remove::select_backups(opt, chains.catalog);
        ASSERT_TRUE(selection.has_value());
        EXPECT_EQ(chains.names(*selection), c.selected)
            << ::testing::PrintToString(c.identifiers) << " single=" << c.single << " prune=" << c.prune;
    }
}

TEST(RemoveSelection, UnknownIdentifierIsNamedAndComparedExactly) {
    Chains chains;
    std::string lower = chains.id.at("I2");
    for (char& ch : lower) {
        // tolower() is undefined for negative values other than EOF, and plain char may be signed,
        // hence the cast to unsigned char first.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // The lookup must be equally strict whether or not descendants are added.
    for (bool single : {false, true}) {
        RemoveOpt opt;
        // A valid identifier comes first and two unknown ones follow. The whole call fails instead
        // of returning F alone, and the error names the first unknown one, not the last.
        opt.identifier = {chains.id.at("F"), lower, "ALSO_MISSING"};
        opt.single = single;
        auto selection = dorvane::subcommands::remove::select_backups(opt, chains.catalog);
        ASSERT_FALSE(selection.has_value());
        EXPECT_EQ(selection.error().kind(), ErrorKind::NoBackupFoundToRemove);
        EXPECT_EQ(selection.error().arg("identifier"), lower);
        EXPECT_EQ(selection.error().arg("catalog_path"), chains.tmp.path().string());
    }
}

TEST(RemoveSingleBackupDir, ErrorsKeepTheirVariant) {
    fs_test::TempDir tmp;
    // A regular file stands where a backup directory is expected, which makes the removal fail
    // without depending on permissions.
    fs_test::write_file(tmp / "K1", "not a directory");
    auto file = dorvane::subcommands::remove::remove_single_backup_dir(
        dorvane::progressbar::MaybeProgressBar::empty(), "K1", tmp / "K1");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ErrorKind::DirTypeError);
    // The text is the bare name of the variant; the underlying failure is reached through cause(),
    // checked next.
    EXPECT_EQ(file.error().text(), "DirTypeError");
    ASSERT_NE(file.error().cause(), nullptr);
    // The refusal must leave the file in place, not delete it as if it were an empty directory.
    EXPECT_TRUE(fs::is_regular_file(tmp / "K1"));

    // The file sits two levels down, so the removal succeeds only if it is recursive.
    fs_test::write_file(tmp / "K2/base/1", "x");
    ASSERT_TRUE(dorvane::subcommands::remove::remove_single_backup_dir(
                    dorvane::progressbar::MaybeProgressBar::empty(), "K2", tmp / "K2")
                    .has_value());
    EXPECT_FALSE(fs::exists(tmp / "K2"));
}

}  // namespace
