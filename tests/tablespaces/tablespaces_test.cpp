// Tablespace relocation maps, merging of a chain's lists, preparing a target, and
// discovery in a data directory built on disk.
#include "tablespaces/tablespaces.hpp"

#include <gtest/gtest.h>

#include "directory/local_target.hpp"

#include <algorithm>
#include <fstream>

#include "directory/database_directory.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::tablespaces::ErrorKind;
using dorvane::tablespaces::TablespaceInfo;
using dorvane::tablespaces::TablespaceMap;
using dorvane::tablespaces::TablespaceRow;
using dorvane::tablespaces::TablespacesInfo;

// The location is copied into a path, so callers may pass the c_str() of a temporary.
TablespaceInfo entry(std::uint64_t oid, const char* location, std::optional<std::vector<std::uint32_t>> dbs) {
    return TablespaceInfo(TablespaceRow{oid, fs::path(location), std::nullopt}, std::move(dbs));
}

TEST(TablespaceMap, ParsesOldEqualsNew) {
    struct Case {
        const char* text;
        std::optional<TablespaceMap> expected;
    };
    // An unescaped '=' separates the two paths and "\=" stands for a literal one, so in "a\==b"
    // the first '=' belongs to the old path "a=" and the second separates it from "b". A backslash
    // before anything else is kept. One '=' at the very end is tolerated after a complete pair,
    // but the new path must not be empty, while the old one may be.
    const Case cases[] = {
        {"/old/ts=/new/ts", TablespaceMap{"/old/ts", "/new/ts"}},
        {"/old/ts=/new/ts=", TablespaceMap{"/old/ts", "/new/ts"}},
        {"=/b", TablespaceMap{"", "/b"}},
        {"/old/ts", std::nullopt},
        {"a=", std::nullopt},
        {"a==b", std::nullopt},
        {"/a=/b=/c", std::nullopt},
        {"", std::nullopt},
        {R"(/old/a\=b=/new/ts)", TablespaceMap{"/old/a=b", "/new/ts"}},
        {R"(/old/ts=/new/a\=b\=c)", TablespaceMap{"/old/ts", "/new/a=b=c"}},
        {R"(/old\ts\=/x=/new\)", TablespaceMap{R"(/old\ts=/x)", R"(/new\)"}},
        {R"(a\==b)", TablespaceMap{"a=", "b"}},
        {R"(/old/a\=b)", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the failing row, as all rows share the same assertions.
        SCOPED_TRACE(c.text);
        auto map = TablespaceMap::from_str(c.text);
        if (c.expected) {
            ASSERT_TRUE(map.has_value());
            EXPECT_EQ(*map, *c.expected);
        } else {
            ASSERT_FALSE(map.has_value());
            EXPECT_EQ(map.error(), "Incorrect option argument format");
        }
    }
}

TEST(TablespacesInfo, MergeKeepsPositionsAndUnitesDatabases) {
    TablespacesInfo merged({entry(10, "/t", std::vector<std::uint32_t>{1, 2})});
    // Oid 10 is in both lists: it keeps position 0, takes the later location "/t2", and its
    // databases {1, 2} and {2, 3} unite to {1, 2, 3}. Oid 11 is new and goes to the end.
    merged.add_from(TablespacesInfo({entry(10, "/t2", std::vector<std::uint32_t>{2, 3}), entry(11, "/u", std::nullopt)}));
    const auto& list = merged.tablespaces_info();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].tablespace_info().tablespace_location, std::optional<fs::path>("/t2"));
    EXPECT_EQ(list[0].databases(), (std::optional<std::vector<std::uint32_t>>{{1, 2, 3}}));
    EXPECT_EQ(list[1].tablespace_info().tablespace_location_id, std::optional<std::uint64_t>(11));
}

TEST(TablespacesInfo, MapsAreVerifiedThenApplied) {
    std::optional<TablespacesInfo> none;
    // Having no tablespace list is an error only when there is a map to apply; without maps the
    // call succeeds.
    EXPECT_TRUE(dorvane::tablespaces::add_tablespaces_maps_internal(none, {}).has_value());
    const std::vector<TablespaceMap> maps{{"/old/ts/", "/new/ts"}};
    auto missing = dorvane::tablespaces::add_tablespaces_maps_internal(none, maps);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NoTablespaceToMap);

    std::optional<TablespacesInfo> info = TablespacesInfo({entry(10, "/old/ts", std::nullopt)});
    // The first map matches and the second does not. The whole set has to be checked before any
    // map is applied, or the first entry would already be relocated when the error comes back.
    const std::vector<TablespaceMap> wrong{{"/old/ts", "/a"}, {"/elsewhere", "/b"}};
    auto unmatched = dorvane::tablespaces::add_tablespaces_maps_internal(info, wrong);
    ASSERT_FALSE(unmatched.has_value());
    EXPECT_EQ(unmatched.error().kind(), ErrorKind::NoFromPathToMap);
    EXPECT_EQ(unmatched.error().arg("path"), "/elsewhere");
    EXPECT_FALSE(info->tablespaces_info()[0].mapped_location().has_value());

    // A trailing separator names the same location.
    ASSERT_TRUE(dorvane::tablespaces::add_tablespaces_maps_internal(info, maps).has_value());
    EXPECT_EQ(info->mapped_path("/old/ts"), fs::path("/new/ts"));
    // A path that no map covers comes back unchanged.
    EXPECT_EQ(info->mapped_path("/other"), fs::path("/other"));
}

TEST(TablespacesInfo, PrepareMakesDirectoriesAndLinks) {
    dorvane::testing::TempDir tmp;
    const auto claim = [](const fs::path& path) {
        auto target = dorvane::directory::local_target::LocalTarget::claim(path, 0750);
        EXPECT_TRUE(target.has_value());
        return std::move(*target);
    };
    EXPECT_TRUE(TablespacesInfo().prepare_tablespaces(*claim(tmp / "empty")).has_value());
    // With no tablespaces to link, not even the parent directory of the links is made.
    EXPECT_FALSE(fs::exists(tmp / "empty" / "pg_tblspc"));

    // The first entry is relocated by the map below and the second stays at its recorded location,
    // so the links show both cases side by side.
    TablespacesInfo info({entry(16384, "/recorded", std::nullopt), entry(16385, (tmp / "kept").c_str(), std::nullopt)});
    ASSERT_TRUE(info.add_maps(std::vector<TablespaceMap>{{"/recorded", tmp / "moved"}}).has_value());
    auto data = claim(tmp / "data");
    ASSERT_TRUE(info.prepare_tablespaces(*data).has_value());
    // The link points at the mapped place, not at the recorded "/recorded".
    EXPECT_EQ(fs::read_symlink(tmp / "data/pg_tblspc/16384"), tmp / "moved");
    EXPECT_EQ(fs::read_symlink(tmp / "data/pg_tblspc/16385"), tmp / "kept");
    EXPECT_TRUE(fs::is_directory(tmp / "moved"));

    // A relocated target that is not empty is refused; links made before remain.
    std::ofstream(tmp / "moved" / "stray") << "x";
    fs::remove_all(tmp / "again");
    // Order matters here: oid 1 has a usable location and is linked before oid 2 reaches the
    // directory holding the stray file. That is why link 1 is still expected after the refusal.
    TablespacesInfo second({entry(1, (tmp / "fresh").c_str(), std::nullopt), entry(2, (tmp / "moved").c_str(), std::nullopt)});
    auto again = claim(tmp / "again");
    auto refused = second.prepare_tablespaces(*again);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::EmptyDirError);
    EXPECT_TRUE(fs::is_symlink(tmp / "again/pg_tblspc/1"));

    // An in-place tablespace gets its directory, no link and no place of its own; one
    // that `-T` relocates gets a link like any other.
    TablespacesInfo in_place({entry(3, "pg_tblspc/3", std::nullopt), entry(4, "pg_tblspc/4", std::nullopt)});
    // Only oid 4 is mapped. The map matches the relative location as it is recorded, and once
    // applied the entry no longer counts as in place.
    ASSERT_TRUE(in_place.add_maps(std::vector<TablespaceMap>{{"pg_tblspc/4", tmp / "out"}}).has_value());
    EXPECT_TRUE(in_place.tablespaces_info()[0].in_place());
    EXPECT_FALSE(in_place.tablespaces_info()[1].in_place());
    auto here = claim(tmp / "here");
    ASSERT_TRUE(in_place.prepare_tablespaces(*here).has_value());
    // symlink_status does not follow links, so a link to a directory would fail this check.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "here/pg_tblspc/3")));
    EXPECT_EQ(fs::read_symlink(tmp / "here/pg_tblspc/4"), tmp / "out");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pg_tblspc/3"));  // nothing claimed where the run stands
}

// Each test gets a fresh tree: an empty pg_tblspc inside the data directory and a separate "ts"
// directory beside it. Nothing links the two until a test does so, and discover() reads whatever
// stands on disk at the time of the call.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"data/global", "data/base", "data/pg_tblspc", "ts/PG_15_202209061"}) {
            fs::create_directories(tmp_ / dir);
        }
    }

    std::expected<TablespacesInfo, dorvane::tablespaces::Error> discover() {
        auto dir = dorvane::directory::database_directory::DatabaseDir::new_(tmp_ / "data");
        EXPECT_TRUE(dir.has_value());
        return TablespacesInfo::from_database_dir(*dir);
    }

    dorvane::testing::TempDir tmp_;
};

TEST_F(Discovery, FindsLinkedTablespacesAndTheirDatabases) {
    // "ts" exists already but is not linked yet, so it must not be found.
    auto empty = discover();
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->tablespaces_info().empty());

    // The numeric names are to be reported as databases; "pgsql_tmp" is not a number and has to be
    // passed over without an error.
    for (const char* dir : {"16384", "16390", "pgsql_tmp"}) {
        fs::create_directories(tmp_ / "ts/PG_15_202209061" / dir);
    }
    // A regular file counts too, by the number before its dot: "16400.1" yields 16400 in the
    // expected list.
    std::ofstream(tmp_ / "ts/PG_15_202209061/16400.1") << "";
    // The oid comes from the link's name and the location from its target.
    fs::create_directory_symlink(tmp_ / "ts", tmp_ / "data/pg_tblspc/16500");
    auto found = discover();
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->tablespaces_info().size(), 1u);
    const TablespaceInfo& info = found->tablespaces_info()[0];
    EXPECT_EQ(info.tablespace_info().tablespace_location_id, std::optional<std::uint64_t>(16500));
    EXPECT_EQ(info.tablespace_info().tablespace_location, std::optional<fs::path>(tmp_ / "ts"));
    // A missing list becomes an empty one, so it fails the comparison below instead of throwing.
    auto dbs = info.databases().value_or(std::vector<std::uint32_t>{});
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(dbs.begin(), dbs.end());
    EXPECT_EQ(dbs, (std::vector<std::uint32_t>{16384, 16390, 16400}));
}

TEST_F(Discovery, BadEntriesOfTheLinkDirectory) {
    struct Case {
        const char* name;
        bool directory;  // a plain directory, else a regular file, instead of a link
        ErrorKind kind;
    };
    // "abc" is no number, and 4294967296 is 2^32, one more than 32 bits can hold. "16384" is a
    // valid oid, so that row gets past the name and fails on being a regular file.
    const Case cases[] = {
        {"abc", true, ErrorKind::ParseTsOidFromPathComponent},
        {"4294967296", true, ErrorKind::ParseTsOidFromPathComponent},
        {"16384", false, ErrorKind::NotATablespace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This local hides the helper function entry() within the loop.
        const fs::path entry = tmp_ / "data/pg_tblspc" / c.name;
        if (c.directory) {
            fs::create_directories(entry);
        } else {
            std::ofstream(entry) << "x";
        }
        auto found = discover();
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().kind(), c.kind);
        if (c.kind == ErrorKind::NotATablespace) {
            EXPECT_EQ(found.error().arg("path"), entry.string());
        }
        // The next row must find only its own bad entry, or the error could come from this one.
        fs::remove_all(entry);
    }
}

// A tablespace made in place is the directory pg_tblspc/<oid> itself: its location is
// the one the server gives it, relative to the data directory.
TEST_F(Discovery, FindsInPlaceTablespaces) {
    // Here the version directory lies directly under the oid, with no link between, and its
    // subdirectory "5" is the one database expected below.
    fs::create_directories(tmp_ / "data/pg_tblspc/16600/PG_15_202209061/5");
    auto found = discover();
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->tablespaces_info().size(), 1u);
    const TablespaceInfo& info = found->tablespaces_info()[0];
    // The location stays relative although discovery was given an absolute data directory;
    // in_place() is expected to hold for such a location.
    EXPECT_EQ(info.tablespace_info().tablespace_location, std::optional<fs::path>("pg_tblspc/16600"));
    EXPECT_EQ(info.databases(), std::optional(std::vector<std::uint32_t>{5}));
    EXPECT_TRUE(info.in_place());
}

}  // namespace
