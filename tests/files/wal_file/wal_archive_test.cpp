// How the WAL archive names what it stores, and where a reader finds a file: its own
// archive first, then the archive an earlier version named for it (when it holds that
// file), then the plain copy.
#include "files/wal_file/wal_archive.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files/archive_file/archive_functions.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace wal_archive = dorvane::files::wal_file::wal_archive;
namespace archive_functions = dorvane::files::archive_file::archive_functions;
using dorvane::testing::write_file;
using wal_archive::StoredWal;

constexpr const char* k_segment = "000000010000000000000003";

TEST(WalArchiveTest, NamesInBothNamings) {
    struct Case {
        std::string name;
        std::string archive;
        std::optional<std::string> former;
    };
    const std::string s = k_segment;
    const Case cases[] = {
        {s, s + ".tar.lz4", std::nullopt},
        {s + ".partial", s + ".partial.tar.lz4", s + ".tar.lz4"},
        {"00000002.history", "00000002.history.tar.lz4", "00000002.tar.lz4"},
        {s + ".00000028.backup", s + ".00000028.backup.tar.lz4", s + ".00000028.tar.lz4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wal_archive::archive_name(c.name), c.archive);
        EXPECT_EQ(wal_archive::former_archive_name(c.name), c.former);
        EXPECT_EQ(wal_archive::wal_name_of_archive(c.archive), c.name);
        if (c.former && c.name != s + ".partial") {
            EXPECT_EQ(wal_archive::wal_name_of_archive(*c.former), c.name);
        }
    }
    // A former segment archive may hold the partial file: its entry tells.
    EXPECT_EQ(wal_archive::wal_name_of_archive(s + ".tar.lz4"), s);
    for (const char* other : {"base.tar.lz4", "0000002.tar.lz4", "00000002.history", "x.partial.tar.lz4"}) {
        EXPECT_EQ(wal_archive::wal_name_of_archive(other), std::nullopt) << other;
    }
}

TEST(WalArchiveTest, EachFileIsFoundWhereItIsStored) {
    dorvane::testing::TempDir tmp;
    const fs::path wal = tmp / "wal";
    fs::create_directories(wal);
    const std::string s = k_segment;
    const std::string partial = s + ".partial";
    write_file(tmp / "src" / partial, "partial bytes");
    write_file(tmp / "src" / "00000002.history", "history");
    // An earlier version's archives: the partial file's stands at the segment's name.
    ASSERT_TRUE(archive_functions::compress_wal(tmp / "src" / partial, partial, wal).has_value());
    ASSERT_TRUE(archive_functions::compress_wal(tmp / "src" / "00000002.history", "00000002.history", wal).has_value());
    write_file(wal / s, "plain segment");
    write_file(wal / "00000002.history.tar.lz4", "not an archive");
    const auto dir = wal_archive::open_wal_dir(wal).value();

    struct Case {
        std::string name;
        std::vector<StoredWal> forms;
    };
    const std::vector<Case> cases{
        // The archive at its name holds the partial file: the plain copy is the segment.
        {s, {{s, false}}},
        {partial, {{s + ".tar.lz4", true}}},
        // An archive that cannot be read is taken for what its name says.
        {"00000002.history", {{"00000002.history.tar.lz4", true}, {"00000002.tar.lz4", true}}},
        {"00000003.history", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wal_archive::stored_forms(dir.get(), wal, c.name).value(), c.forms);
        const auto found = wal_archive::find_stored(dir.get(), wal, c.name).value();
        EXPECT_EQ(found, c.forms.empty() ? std::nullopt : std::optional<StoredWal>(c.forms.front()));
    }
    fs::remove(wal / "00000002.history.tar.lz4");
    EXPECT_EQ(wal_archive::read_stored(dir.get(), wal, StoredWal{"00000002.tar.lz4", true}, 100).value(), "history");
    EXPECT_FALSE(wal_archive::read_stored(dir.get(), wal, StoredWal{"00000002.tar.lz4", true}, 3).has_value());

    // A link at the WAL directory is not followed.
    fs::create_directory_symlink(wal, tmp / "link");
    EXPECT_FALSE(wal_archive::open_wal_dir(tmp / "link").has_value());
}

}  // namespace
