/*
 * Tests the control file module, its message catalogs and the CRC against small files in temporary
 * directories. make_control_file lays down a patterned file, poke overwrites one field in it at a
 * literal offset, and read_all fetches the whole file for comparison byte by byte. Tests that
 * compare error or state texts register the catalogs first, because the texts come from them.
 */
#include "nxdx/pure/control_file.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "nxdx/pure/crc32c.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nxdx::pure::control_file::ControlFile;
using nxdx::pure::control_file::DbState;
using nxdx::pure::control_file::ErrorKind;

// An ASSERT inside a helper leaves only the helper, so after a failure here the calling test still
// goes on.
void register_catalogs() { ASSERT_TRUE(nxdx::pure::control_file::locale::setup_tolmen().has_value()); }

// A data directory whose control file holds `size` bytes of a recognisable pattern.
fs::path make_control_file(const dorvane::testing::TempDir& dir, std::size_t size) {
    fs::create_directories(dir / "global");
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Cut to one byte, the values run 3, 10, 17 and so on and repeat only after 256 bytes, so
        // neighbours differ and a write at a wrong place shows.
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the path is returned.
    std::ofstream(dir / "global" / "pg_control", std::ios::binary) << bytes;
    return dir.path();
}

template <class T>
void poke(const fs::path& data_dir, std::size_t offset, T value) {
    // Opening for both input and output keeps the contents; output alone would truncate the file.
    // The stream closes on return, so the new value is in the file by then.
    std::fstream f(data_dir / "global" / "pg_control", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Crc32c, CheckValue) {
    const std::string text = "123456789";
    // The nine digits are the customary check input for CRCs, with a known result for each
    // variant.
    EXPECT_EQ(nxdx::pure::crc32c::crc32c(std::as_bytes(std::span(text))), 0xE3069283U);
    EXPECT_EQ(nxdx::pure::crc32c::crc32c({}), 0U);
}

TEST(ControlFile, OpeningChecksTheFileAndItsSize) {
    register_catalogs();
    dorvane::testing::TempDir ok_dir;
    const fs::path ok = make_control_file(ok_dir, 8192);
    EXPECT_TRUE(ControlFile::open_read_only(ok).has_value());
    EXPECT_TRUE(ControlFile::open_read_write(ok).has_value());

    struct Case {
        std::optional<std::size_t> size;  // none: no control file at all
        ErrorKind kind;
        const char* text_start;
    };
    // Each case stops at a different stage: 8191 bytes is one short of the accepted size, an empty
    // file cannot be mapped, and a missing one cannot be opened.
    for (const Case& c : {Case{8191, ErrorKind::WrongControlFile, "Wrong Control File: "},
                          Case{0, ErrorKind::CannotMapFile, "Could not map file: "},
                          Case{std::nullopt, ErrorKind::ReadControlFileData, "Could not read control file from "}}) {
        // A fresh directory for each case, so the one without a file does not find the file of the
        // case before.
        dorvane::testing::TempDir dir;
        if (c.size) {
            make_control_file(dir, *c.size);
        }
        // Both openers have to report the same error. They are static members, so plain function
        // pointers can hold them.
        for (auto open : {&ControlFile::open_read_only, &ControlFile::open_read_write}) {
            auto control = open(dir.path());
            ASSERT_FALSE(control.has_value());
            EXPECT_EQ(control.error().kind(), c.kind);
            const std::string path = (dir / "global" / "pg_control").string();
            EXPECT_EQ(control.error().arg("path"), path);
            EXPECT_EQ(control.error().text(), c.text_start + path);
        }
    }
}

TEST(ControlFile, ReadsFieldsAndStates) {
    register_catalogs();
    dorvane::testing::TempDir dir;
    make_control_file(dir, 8192);
    // Offsets are written as numbers, not taken from the module's constants, so a wrong constant
    // makes the test fail.
    poke<std::uint32_t>(dir.path(), 12, 202209061);
    poke<std::uint32_t>(dir.path(), 252, 1);
    poke<std::uint32_t>(dir.path(), 288, 0xDEADBEEF);  // a wrong CRC is not looked at
    auto control = ControlFile::open_read_only(dir.path());
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->catalog_version(), 202209061U);
    EXPECT_EQ(control->checksum_version(), 1U);

    struct Case {
        std::int32_t stored;
        DbState state;
        const char* text;
    };
    // Beyond the seven known states, the cases try the first two numbers past them and a negative
    // one.
    for (const Case& c : {Case{0, DbState::Startup, "starting up"}, Case{1, DbState::Shutdowned, "shutdown"},
                          Case{2, DbState::ShutdownedInRecovery, "shutdown in recovery"},
                          Case{3, DbState::Shutdowning, "shutdowning"},
                          Case{4, DbState::InCrashRecovery, "in crash recovery"},
                          Case{5, DbState::InArchiveRecovery, "in archive recovery"},
                          Case{6, DbState::InProduction, "in production"},
                          Case{7, DbState::Unknown, "unrecognized database state"},
                          Case{8, DbState::Unknown, "unrecognized database state"},
                          Case{-1, DbState::Unknown, "unrecognized database state"}}) {
        // The mapping is shared: a change to the file shows at the next read.
        poke(dir.path(), 16, c.stored);
        EXPECT_EQ(control->db_state(), c.state) << c.stored;
        EXPECT_EQ(nxdx::pure::control_file::to_string(control->db_state()), c.text);
        EXPECT_EQ(control->is_db_normal_shutdown(), c.stored == 1) << c.stored;
    }
}

TEST(ControlFile, EnablingChecksumsWritesTheVersionAndTheCrcOnly) {
    dorvane::testing::TempDir dir;
    make_control_file(dir, 8192);
    const fs::path file = dir / "global" / "pg_control";
    const std::string before = read_all(file);

    for (int round = 0; round < 2; ++round) {  // a second run rewrites the same values
        auto control = ControlFile::open_read_write(dir.path());
        ASSERT_TRUE(control.has_value());
        ASSERT_TRUE(control->enable_checksums(1).has_value());
        ASSERT_TRUE(control->flush().has_value());
        // Read through the same mapping, so this shows the stored value even before the file
        // itself is read below.
        EXPECT_EQ(control->checksum_version(), 1U);
    }

    // Read after both control objects are gone, so this is what another reader of the file finds.
    const std::string after = read_all(file);
    ASSERT_EQ(after.size(), before.size());
    std::uint32_t version = 0;
    std::uint32_t crc = 0;
    std::memcpy(&version, after.data() + 252, 4);
    std::memcpy(&crc, after.data() + 288, 4);
    EXPECT_EQ(version, 1U);
    // Computed over the first 288 bytes of the finished file, so it matches only if the version
    // was stored before the CRC was taken.
    EXPECT_EQ(crc, nxdx::pure::crc32c::crc32c(std::as_bytes(std::span(after.data(), 288))));
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Leaves out the four bytes of the version (252 to 255) and of the CRC (288 to 291);
        // everything else must be as before.
        if ((i < 252 || i >= 256) && (i < 288 || i >= 292)) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    }
}

TEST(ControlFile, AReadOnlyControlFileIsNeverWritten) {
    register_catalogs();
    dorvane::testing::TempDir dir;
    make_control_file(dir, 8192);
    const std::string before = read_all(dir / "global" / "pg_control");
    auto control = ControlFile::open_read_only(dir.path());
    ASSERT_TRUE(control.has_value());
    auto enabled = control->enable_checksums(1);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().kind(), ErrorKind::FileFlush);
    EXPECT_EQ(enabled.error().text(), "Could not write file " + (dir / "global" / "pg_control").string() + " to the disk");
    // The refused change left nothing to write, and syncing a read-only mapping is no error.
    EXPECT_TRUE(control->flush().has_value());
    EXPECT_EQ(read_all(dir / "global" / "pg_control"), before);
}

TEST(ControlFile, CatalogRegistrationIsIdempotent) {
    register_catalogs();
    // The second call takes the early return for catalogs that are already registered, which must
    // also be a success.
    register_catalogs();
    // Looks for a whole catalog line, so the key and its Russian text are checked together.
    EXPECT_NE(nxdx::pure::control_file::locale::catalog_ru().find("control_file__in_production = в работе"),
              std::string_view::npos);
}

}  // namespace
