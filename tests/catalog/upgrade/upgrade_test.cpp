// The conversion of older catalog files as the load runs it: one real backups
// directory per older format, compared with the expected current catalog.
#include "catalog/backward_compatibility/backward_compatibility.hpp"

#include <gtest/gtest.h>

#include "catalog/backward_compatibility/versions/version_1_3_0.hpp"
#include "catalog/catalog.hpp"
#include "upgrade_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bc = dorvane::catalog::backward_compatibility;
using dorvane::catalog::Catalog;
using dorvane::catalog::DorvaneVersion;
using namespace dorvane::testing::upgrade;

constexpr std::string_view k_upgraded =
    "INFO dorvane::catalog::backward_compatibility Catalog version upgraded successfully";
constexpr std::string_view k_step_1_1_0 = "dorvane::catalog::backward_compatibility::versions::version_1_2_0";

std::string current_version() { return DorvaneVersion::current().to_string(); }

std::vector<std::string> keys(const Catalog& catalog) {
    std::vector<std::string> out;
    for (const auto& [id, record] : catalog.backups) {
        out.push_back(id.text());
    }
    return out;
}

std::string not_done(std::string_view id) {
    return fmt::format("WARN {} Backup {} is not done (could be externally interrupted) and cannot be upgraded!",
                       k_step_1_1_0, id);
}

// Every older format converts into the expected current catalog, in the directory
// where the file was found, with one log line.
TEST_F(UpgradeTest, EveryOlderFormatBecomesTheExpectedCurrentCatalog) {
    for (const char* version : {"1.1.0", "1.2.0", "1.3.0", "1.4.0"}) {
        SCOPED_TRACE(version);
        sink->lines.clear();
        const Fixture fixture = copy_fixture(version, tmp / version);
        auto catalog = bc::parse_or_upgrade_catalog_json(read_file(fixture.catalog_file), fixture.catalog_file,
                                                         [](const std::string&) { return false; });
        ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());

        const std::string expected = golden(version, fixture.backups, current_version());
        EXPECT_EQ(read_file(fixture.catalog_file), expected);
        EXPECT_EQ(catalog->to_text().value(), expected);
        EXPECT_EQ(sink->count(k_upgraded), 1u);
        // The directory the old file recorded is never followed.
        EXPECT_FALSE(fs::exists(fixture.elsewhere));

        // The result is a current catalog: loading it again neither writes nor logs.
        sink->lines.clear();
        auto again = Catalog::load_or_create(fixture.backups, false, true);
        ASSERT_TRUE(again.has_value()) << chain_text(again.error());
        EXPECT_EQ(keys(*again), keys(*catalog));
        EXPECT_EQ(read_file(fixture.catalog_file), expected);
        EXPECT_TRUE(sink->lines.empty());
    }
}

// The oldest format drops unfinished backups: a warning names each, the question
// follows, and only a yes deletes the directory, which is always the one inside the
// backups directory.
TEST_F(UpgradeTest, UnfinishedBackupsAreDroppedAndDeletedOnlyOnYes) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        sink->lines.clear();
        const fs::path root = tmp / (yes ? "yes" : "no");
        const Fixture fixture = copy_fixture("1.1.0", root);
        // A backup of the same name in the recorded directory, and the target of the
        // identifier "../evil": neither may be touched.
        fs::create_directories(fixture.elsewhere / "LQZ1D0");
        write_file(fixture.elsewhere / "LQZ1D0" / "keep", "x");
        fs::create_directories(root / "evil");
        write_file(root / "evil" / "keep", "x");

        std::vector<std::string> questions;
        auto catalog = bc::parse_or_upgrade_catalog_json(read_file(fixture.catalog_file), fixture.catalog_file,
                                                         [&](const std::string& question) {
                                                             questions.push_back(question);
                                                             sink->lines.push_back("QUESTION");
                                                             return yes;
                                                         });
        ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());

        const std::string error_status =
            fmt::format("WARN {} Backup LQZ1D0 has an error status and cannot be upgraded!", k_step_1_1_0);
        auto deleted = [&](std::string_view id) -> std::vector<std::string> {
            if (!yes) {
                return {};
            }
            return {fmt::format("INFO {} Backup {} has been deleted", k_step_1_1_0, id)};
        };
        std::vector<std::string> expected{not_done("../evil"), error_status, "QUESTION"};
        for (auto line : deleted("LQZ1D0")) expected.push_back(line);
        for (auto line : {not_done("LQZ1E0"), std::string("QUESTION")}) expected.push_back(line);
        for (auto line : deleted("LQZ1E0")) expected.push_back(line);
        for (auto line : {not_done("LQZ1F0"), std::string("QUESTION")}) expected.push_back(line);
        for (auto line : deleted("LQZ1F0")) expected.push_back(line);
        expected.emplace_back(k_upgraded);
        EXPECT_EQ(sink->lines, expected);

        const std::string question =
            "Delete backup? If your answer is no, then backup's catalog info will be removed, but backup's "
            "directory will not, so dorvane will not be able to interact with it.";
        EXPECT_EQ(questions, std::vector<std::string>(3, question));
        EXPECT_EQ(keys(*catalog), (std::vector<std::string>{"LQZ1A0", "LQZ1B0", "LQZ1C0"}));
        EXPECT_EQ(fs::exists(fixture.backups / "LQZ1D0"), !yes);
        EXPECT_EQ(fs::exists(fixture.backups / "LQZ1E0"), !yes);
        EXPECT_FALSE(fs::exists(fixture.backups / "LQZ1F0"));
        EXPECT_TRUE(fs::exists(fixture.elsewhere / "LQZ1D0" / "keep"));
        EXPECT_TRUE(fs::exists(root / "evil" / "keep"));
        EXPECT_EQ(read_file(fixture.catalog_file), golden("1.1.0", fixture.backups, current_version()));
    }
}

// A deletion that fails ends the conversion at once with the file as it was; the
// records after it are not visited.
TEST_F(UpgradeTest, AFailedDeletionStopsWithRemoveErrorAndLeavesTheFile) {
    const Fixture fixture = copy_fixture("1.1.0", tmp / "f");
    fs::remove_all(fixture.backups / "LQZ1D0");
    write_file(fixture.backups / "LQZ1D0", "not a directory");
    const std::string before = read_file(fixture.catalog_file);
    int asked = 0;
    auto catalog = bc::parse_or_upgrade_catalog_json(before, fixture.catalog_file, [&](const std::string&) {
        ++asked;
        return true;
    });
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error().kind(), bc::ErrorKind::RemoveError);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read_file(fixture.catalog_file), before);
    EXPECT_TRUE(fs::exists(fixture.backups / "LQZ1E0"));
    EXPECT_TRUE(fs::is_regular_file(fixture.backups / "LQZ1D0"));
}

// A step that fails leaves the last form written completely; once the cause is gone,
// the next load goes on from there without asking again.
TEST_F(UpgradeTest, AFailedStepLeavesTheLastWrittenFormAndTheNextLoadGoesOn) {
    const Fixture fixture = copy_fixture("1.1.0", tmp / "f");
    const fs::path version_file = fixture.backups / "LQZ1C0" / "NXD_VERSION";
    fs::remove(version_file);
    auto failed = bc::parse_or_upgrade_catalog_json(read_file(fixture.catalog_file), fixture.catalog_file,
                                                    [](const std::string&) { return false; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), bc::ErrorKind::VersionsError);
    const auto* cause = dynamic_cast<const bc::versions::Error*>(failed.error().cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), bc::versions::ErrorKind::ParseVersionError);
    EXPECT_EQ(sink->count(k_upgraded), 0u);

    // The file now holds the 1.3.0 form, recording the real backups directory.
    auto stored = bc::versions::version_1_3_0::read_catalog(read_file(fixture.catalog_file));
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->catalog_dir.as_path(), fixture.backups);
    EXPECT_EQ(stored->backups.size(), 3u);

    write_file(version_file, "12\n");
    int asked = 0;
    auto catalog = bc::parse_or_upgrade_catalog_json(read_file(fixture.catalog_file), fixture.catalog_file,
                                                     [&](const std::string&) {
                                                         ++asked;
                                                         return false;
                                                     });
    ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(read_file(fixture.catalog_file), golden("1.1.0", fixture.backups, current_version()));
}

// Texts that fit no format end with the one error and leave the file untouched.
TEST_F(UpgradeTest, TextsThatFitNoFormatAreRefusedUntouched) {
    const std::string record_1_3_0 =
        R"("identifier": "N1", "status": "Done", "size": 1, "archived": false, "kind": "Full",
           "start_time": "2024-01-01T00:00:00Z")";
    const std::string record_1_4_0 =
        R"("identifier": "P1", "status": "Done", "size": 1, "archived": false, "remote": false,
           "start_time": "2024-01-01T00:00:00Z", "cluster_version": 0, "base_version": "1.5.2")";
    const std::string texts[] = {
        "",
        "not json",
        R"({"backup_dir": "/x", "backups": {}} trailing)",
        R"({"backup_dir": "/x", "backup_dir": "/y", "backups": {}})",
        R"({"catalog_dir": {"inner": "/x"}, "backups": {"A": {"identifier": "A"}}, "dorvane_version": "0.1.0"})",
        // 1.3.0 with the cluster version as a number, then tried as 1.4.0.
        R"({"catalog_dir": {"inner": "/x"}, "backups": {"N1": {)" + record_1_3_0 +
            R"(, "cluster_version": 202012011}}, "dorvane_version": "1.3.0"})",
        // 1.4.0 with a bare-string kind, and with a position in the current form.
        R"({"catalog_dir": {"inner": "/x"}, "backups": {"P1": {)" + record_1_4_0 +
            R"(, "kind": "Full"}}, "dorvane_version": "1.4.0"})",
        R"({"catalog_dir": {"inner": "/x"}, "backups": {"P1": {)" + record_1_4_0 +
            R"(, "kind": {"Full": "Direct"}, "start_lsn": {"lsn": null, "timeline": null}}}, "dorvane_version": "1.4.0"})",
    };
    const fs::path file = tmp / "catalog.json";
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        write_file(file, text);
        auto catalog = bc::parse_or_upgrade_catalog_json(text, file, [](const std::string&) { return true; });
        ASSERT_FALSE(catalog.has_value());
        EXPECT_EQ(catalog.error().kind(), bc::ErrorKind::CanNotParseCatalogWithinKnownVersions);
        EXPECT_EQ(catalog.error().text(), "Failed to parse catalog info within all known versions");
        EXPECT_EQ(read_file(file), text);
    }
    EXPECT_TRUE(sink->lines.empty());
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp.path()), {}), std::vector<fs::path>{file});
}

// An oldest-format file without backups converts without questions or warnings; a
// 1.3.0 file without backups already reads as current and is left alone.
TEST_F(UpgradeTest, CatalogsWithoutBackups) {
    const fs::path file = tmp / "catalog.json";
    const std::string oldest = R"({"backup_dir": "/elsewhere", "backups": {}})";
    write_file(file, oldest);
    auto catalog = bc::parse_or_upgrade_catalog_json(oldest, file, [](const std::string&) -> bool { throw 1; });
    ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());
    EXPECT_EQ(sink->lines, std::vector<std::string>{std::string(k_upgraded)});
    EXPECT_EQ(read_file(file),
              fmt::format("{{\n  \"catalog_dir\": {{\n    \"inner\": \"{}\"\n  }},\n  \"backups\": {{}},"
                          "\n  \"dorvane_version\": \"{}\"\n}}",
                          tmp.path().string(), current_version()));
    EXPECT_FALSE(fs::exists("/elsewhere"));

    sink->lines.clear();
    const std::string empty_1_3_0 = R"({"catalog_dir": {"inner": "/x"}, "backups": {}, "dorvane_version": "1.3.0"})";
    write_file(file, empty_1_3_0);
    catalog = bc::parse_or_upgrade_catalog_json(empty_1_3_0, file, [](const std::string&) -> bool { throw 1; });
    ASSERT_TRUE(catalog.has_value());
    EXPECT_EQ(catalog->dorvane_version.to_string(), "1.3.0");
    EXPECT_EQ(read_file(file), empty_1_3_0);
    EXPECT_TRUE(sink->lines.empty());
}

// The load converts the file and then treats the result like any current catalog:
// the lock holder's load cancels what was left in progress.
TEST_F(UpgradeTest, TheLoadConvertsAndThenCancelsBackupsLeftInProgress) {
    const Fixture fixture = copy_fixture("1.4.0", tmp / "f");
    auto catalog = Catalog::load_or_create(fixture.backups, true, false);
    ASSERT_TRUE(catalog.has_value()) << chain_text(catalog.error());
    EXPECT_EQ(catalog->catalog_dir.as_path(), fixture.backups);
    const auto* left = catalog->backup(dorvane::catalog::Identifier("P00002"));
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->status(), dorvane::catalog::backup::Status::cancelled());
    std::string expected = golden("1.4.0", fixture.backups, current_version());
    replace_all(expected, "\"status\": \"InProgress\"", "\"status\": \"Cancelled\"");
    EXPECT_EQ(read_file(fixture.catalog_file), expected);
    EXPECT_EQ(sink->count(k_upgraded), 1u);
}

}  // namespace
