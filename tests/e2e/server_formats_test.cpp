// The server's on-disk formats as this program reads and writes them, checked against
// a real server and its own tools (pg_controldata, pg_checksums, pg_walfile_name).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nxd_checksums/checksum.hpp"
#include "nxd_checksums/checksum_file.hpp"
#include "nxd_checksums/directory_utils.hpp"
#include "nxd_checksums/locale.hpp"
#include "nxdx/pure/control_file.hpp"
#include "nxdx/pure/page.hpp"
#include "nxdx/pure/wal.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::CommandResult;
using dorvane::testing::pg_bin;
using dorvane::testing::TempDir;
using dorvane::testing::TestServer;
using dorvane::testing::TestServerOptions;
using nxd_checksums::checksum_file::ChecksumFile;
using nxd_checksums::directory_utils::ErrorKind;
using nxdx::pure::control_file::ControlFile;
using nxdx::pure::control_file::DbState;
namespace wal = nxdx::pure::wal;

// The modules' own catalogs, so that failures read as text.
class Catalogs : public ::testing::Environment {
public:
    // Runs once before the first test of the program; without the catalogs the chain_text() output
    // in the assertions below would not read as text.
    void SetUp() override {
        ASSERT_TRUE(nxdx::pure::control_file::locale::setup_tolmen().has_value());
        ASSERT_TRUE(nxd_checksums::locale::setup_tolmen().has_value());
    }
};
// Registered while globals are initialised, before main() runs the tests. GoogleTest takes
// ownership of the object, hence the bare `new`; the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const k_catalogs = ::testing::AddGlobalTestEnvironment(new Catalogs);

// One "Name:   value" line of pg_controldata's output.
std::string controldata_field(const std::string& output, const std::string& name) {
    // The name goes into the pattern unescaped, so it must hold no regex characters. Tying it to
    // the start of a line keeps it from matching the tail of a longer label. Group 2 is the value
    // without its padding: "Data page checksum version:   1" gives "1".
    const std::regex line("(^|\n)" + name + ":[ \t]*([^\n]*)");
    std::smatch m;
    if (!std::regex_search(output, m, line)) {
        // A missing field comes back as text that no real value equals, so the caller's comparison
        // fails and shows which name was not found.
        return "<missing " + name + ">";
    }
    return m[2].str();
}

// pg_controldata translates its labels, and controldata_field() looks for the English ones, so the
// locale is fixed to C.
CommandResult controldata(const fs::path& data_dir) {
    return dorvane::testing::run_command({pg_bin("pg_controldata").string(), "-D", data_dir.string()},
                                         {{"LC_ALL", "C"}});
}

// The tool needs a cleanly stopped cluster. It exits with an error when a page does not verify, so
// ok() alone carries the verdict.
CommandResult pg_checksums_check(const fs::path& data_dir) {
    return dorvane::testing::run_as_postgres({pg_bin("pg_checksums").string(), "--check", "-D", data_dir.string()});
}

// A copy of a stopped cluster's data directory that the server's tools can use.
fs::path copy_cluster(const TestServer& server, const TempDir& into) {
    // The copy lies inside `into` and can be used only as long as that directory lasts. The server
    // must be stopped first, or files could change while they are copied.
    const fs::path copy = into / "data";
    fs::copy(server.data_dir(), copy, fs::copy_options::recursive);
    dorvane::testing::chown_to_postgres(into.path());
    // Gives the top directory mode 0700, whatever the copying left there; the entries below it are
    // not touched.
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

// The relation files of a data directory (plain files under base/ and global/ that
// carry page checksums).
std::vector<fs::path> relation_files(const fs::path& data_dir) {
    std::vector<fs::path> files;
    for (const char* top : {"base", "global"}) {
        for (const auto& entry : fs::recursive_directory_iterator(data_dir / top)) {
            // The program's own skip rule chooses the files, so those it passes over, which carry
            // no page checksums, never reach the page test.
            if (entry.is_regular_file() && !nxd_checksums::directory_utils::is_skip_file(entry.path())) {
                files.push_back(entry.path());
            }
        }
    }
    return files;
}

TEST(ServerControlFile, ReadsAFreshClusterAndALiveOne) {
    TestServer server = TestServer::create({.data_checksums = false, .start = false});

    // Just made by initdb: shut down cleanly.
    {
        // Lives only in this block, so the file is closed again before the server starts and
        // rewrites it.
        auto control = ControlFile::open_read_only(server.data_dir());
        ASSERT_TRUE(control.has_value()) << errors::chain_text(control.error());
        const auto expected = controldata(server.data_dir());
        ASSERT_TRUE(expected.ok()) << expected.err;
        // Compared as text because the tool prints the number in decimal.
        EXPECT_EQ(std::to_string(control->catalog_version()), controldata_field(expected.out, "Catalog version number"));
        EXPECT_EQ(control->db_state(), DbState::Shutdowned);
        EXPECT_TRUE(control->is_db_normal_shutdown());
        EXPECT_EQ(control->checksum_version(), 0U);
        EXPECT_FALSE(control->writable());
    }

    // A running server's file is read in place, without write access.
    server.start();
    // Opened while the server runs and kept open across the stop below, which is what the checks
    // on the shared mapping depend on.
    auto control = ControlFile::open_read_only(server.data_dir());
    ASSERT_TRUE(control.has_value()) << errors::chain_text(control.error());
    EXPECT_EQ(control->db_state(), DbState::InProduction);
    EXPECT_FALSE(control->is_db_normal_shutdown());
    EXPECT_EQ(std::to_string(control->catalog_version()),
              server.psql("select catalog_version_no from pg_control_system();"));

    // The mapping is shared with the file: a clean stop shows through the same value,
    // and so does the checkpoint it ends with, as the server's own tool reads it.
    const std::uint64_t location_before = control->checkpoint_location();
    server.psql("CREATE TABLE moved AS SELECT 1 AS id;");
    server.stop();
    // Nothing is reopened here: the value that said InProduction now says Shutdowned.
    EXPECT_EQ(control->db_state(), DbState::Shutdowned);
    EXPECT_GT(control->checkpoint_location(), location_before);
    // Run directly rather than through controldata(), because the checkpoint time is printed in
    // the local zone and has to be UTC to match gmtime_r below.
    const auto stopped = dorvane::testing::run_command(
        {pg_bin("pg_controldata").string(), "-D", server.data_dir().string()}, {{"LC_ALL", "C"}, {"TZ", "UTC"}});
    ASSERT_TRUE(stopped.ok()) << stopped.err;
    EXPECT_EQ(nxdx::pure::page::Lsn::from_u64(control->checkpoint_location()).to_string(),
              controldata_field(stopped.out, "Latest checkpoint location"));
    const std::time_t time = control->checkpoint_time();
    std::tm utc{};
    ASSERT_NE(::gmtime_r(&time, &utc), nullptr);
    std::array<char, 64> shown{};
    // "%c" is the format pg_controldata itself uses, so the strings can be compared whole.
    // strftime returns 0 when the buffer is too small.
    ASSERT_GT(std::strftime(shown.data(), shown.size(), "%c", &utc), 0u);
    EXPECT_EQ(std::string(shown.data()), controldata_field(stopped.out, "Time of latest checkpoint"));
}

// Switches the checksum version from 0 to 1 in the control file of a copy and lets pg_controldata
// judge the result. The pages themselves are not given checksums, so pg_checksums is not asked
// here.
TEST(ServerControlFile, EnablingChecksumsOnAStoppedCopyIsAcceptedByTheServerTools) {
    TestServer server = TestServer::create({.data_checksums = false});
    server.psql("CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 5000) g;");
    server.stop();

    TempDir copy_dir("dorvane-copy-");
    const fs::path copy = copy_cluster(server, copy_dir);
    // Read before the file is opened for writing, as the reference for the byte comparison at the
    // end.
    const std::string before = read_file(copy / "global" / "pg_control");

    {
        auto control = ControlFile::open_read_write(copy);
        ASSERT_TRUE(control.has_value()) << errors::chain_text(control.error());
        ASSERT_EQ(control->checksum_version(), 0U);
        ASSERT_TRUE(control->enable_checksums(1).has_value());
        // Flushed, and closed at the end of the block, before the tool reads the file.
        ASSERT_TRUE(control->flush().has_value());
    }

    const auto shown = controldata(copy);
    ASSERT_TRUE(shown.ok()) << shown.err;
    // The exit status is not enough: on a wrong CRC pg_controldata prints a warning and still
    // exits with success.
    EXPECT_EQ(shown.out.find("CRC"), std::string::npos) << shown.out;  // no CRC mismatch warning
    EXPECT_EQ(controldata_field(shown.out, "Data page checksum version"), "1");
    EXPECT_EQ(controldata_field(shown.out, "Database cluster state"), "shut down");

    // Only the version and the CRC changed.
    const std::string after = read_file(copy / "global" / "pg_control");
    // Must hold before the loop, which indexes both strings by the size of one.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Two four-byte fields may differ: the checksum version at 252 to 255 and the CRC at 288
        // to 291. The offsets belong to this layout of the control file and move if a field before
        // them changes.
        if ((i >= 252 && i < 256) || (i >= 288 && i < 292)) {
            continue;
        }
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
}

// Walks the relation files of a stopped cluster page by page with the program's own check, then
// has pg_checksums confirm the same directory. The table, its index and the vacuum give it several
// kinds of relation file to read.
TEST(ServerPageChecksums, EveryPageOfARealClusterVerifies) {
    TestServer server = TestServer::create({.data_checksums = true});
    server.psql(
        "CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 50000) g;"
        "CREATE INDEX ON t (v); VACUUM ANALYZE t; CHECKPOINT;");
    server.stop();

    std::size_t pages = 0;
    std::size_t zero_pages = 0;
    for (const fs::path& file : relation_files(server.data_dir())) {
        auto segment = ChecksumFile::open_read_only(file);
        // A relation without rows has a file of zero length, which holds no page to check.
        if (!segment && segment.error().kind() == nxd_checksums::checksum_file::ErrorKind::EmptyFile) {
            continue;
        }
        ASSERT_TRUE(segment.has_value()) << file << ": " << errors::chain_text(segment.error());
        auto iter = segment->iter();
        // The block number is part of a page's checksum and counts through the whole relation, not
        // through one file. With 8 kB pages and 1 GB segments, a file ending in ".1" starts at
        // block 131072.
        std::uint32_t block = segment->get_first_block_number();
        while (auto page = iter.next()) {
            ASSERT_TRUE(page->has_value()) << file << ": " << errors::chain_text(page->error());
            auto checked = nxd_checksums::directory_utils::checksum_block(**page, block);
            // This one error is let through, and only for a page whose bytes are all zero; the
            // same error on a page with content fails the test.
            if (!checked && checked.error().kind() == ErrorKind::BlockVersionMismatch) {
                // An extended but never written page is all zeros; the server skips it too.
                const auto bytes = (*page)->as_data();
                ASSERT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; }))
                    << file << " block " << block;
                ++zero_pages;
            } else {
                ASSERT_TRUE(checked.has_value())
                    << file << " block " << block << ": " << errors::chain_text(checked.error());
                ++pages;
            }
            // Zero pages count as well: skipping one would shift the number of each page after it
            // and make their checksums mismatch.
            ++block;
        }
    }
    // Guards against passing without having looked at anything, for example if the skip rule came
    // to match too much.
    EXPECT_GT(pages, 1000U);
    EXPECT_LT(zero_pages, pages);
    const auto check = pg_checksums_check(server.data_dir());
    EXPECT_TRUE(check.ok()) << check.out << check.err;
}

TEST(ServerPageChecksums, AZeroedChecksumIsFilledInAndTheServerToolAgrees) {
    TestServer server = TestServer::create({.data_checksums = true});
    server.psql("CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 20000) g; CHECKPOINT;");
    // Must be asked while the server runs. The path is relative to the data directory, so it fits
    // the copy as well.
    const std::string relpath = server.psql("SELECT pg_relation_filepath('t');");
    server.stop();

    TempDir copy_dir("dorvane-copy-");
    const fs::path copy = copy_cluster(server, copy_dir);
    const fs::path table = copy / relpath;

    // Clear the checksum of pages 0 and 3: the server's tool now refuses the cluster.
    std::vector<std::uint16_t> original;
    {
        auto segment = ChecksumFile::new_(table);
        ASSERT_TRUE(segment.has_value()) << errors::chain_text(segment.error());
        // More than four pages, so blocks 0 and 3 both exist and at least one page after them
        // stays untouched.
        ASSERT_GT(segment->len(), 4 * nxdx::pure::page::PAGE_SIZE);
        auto iter = segment->iter();
        for (std::uint32_t block = 0; auto page = iter.next(); ++block) {
            ASSERT_TRUE(page->has_value());
            if (block == 0 || block == 3) {
                // Saved before the field is cleared; these values are what the filling in must
                // arrive at, and block 0's is used again in the last part.
                original.push_back(nxdx::pure::page::page_checksum((*page)->as_data()));
                nxdx::pure::page::set_page_checksum((*page)->as_data_mut(), 0);
            }
        }
    }
    // Shows that the cleared fields reached the file, so that the tool's later approval means
    // something.
    ASSERT_FALSE(pg_checksums_check(copy).ok());

    // Filling in: the zeroed pages get their checksums back, the others verify.
    {
        auto segment = ChecksumFile::new_(table);
        ASSERT_TRUE(segment.has_value());
        auto iter = segment->iter();
        std::vector<std::uint16_t> filled;
        for (std::uint32_t block = segment->get_first_block_number(); auto page = iter.next(); ++block) {
            ASSERT_TRUE(page->has_value());
            // For a page whose stored checksum is 0 this call writes the computed one into the
            // page and succeeds; for the others it compares.
            auto checked = nxd_checksums::directory_utils::checksum_block(**page, block);
            ASSERT_TRUE(checked.has_value()) << block << ": " << errors::chain_text(checked.error());
            if (block == 0 || block == 3) {
                filled.push_back(nxdx::pure::page::page_checksum((*page)->as_data()));
            }
        }
        // The checksum depends on the page's content and block number and leaves its own field
        // out, so clearing that field cannot change the result.
        EXPECT_EQ(filled, original);
    }
    const auto check = pg_checksums_check(copy);
    EXPECT_TRUE(check.ok()) << check.out << check.err;

    // A changed byte outside the checksum field is caught.
    {
        auto segment = ChecksumFile::new_(table);
        ASSERT_TRUE(segment.has_value());
        auto iter = segment->iter();
        auto page = iter.next();
        // The outer test is whether there is a page at all, the inner one whether it could be
        // read.
        ASSERT_TRUE(page && page->has_value());
        (*page)->as_data_mut()[8000] ^= std::byte{0x01};
        auto checked = nxd_checksums::directory_utils::checksum_block(**page, segment->get_first_block_number());
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), ErrorKind::MismatchBlockChecksum);
        // "contains" is the checksum stored in the page, as eight upper-case hex digits: 0x1A2B
        // would read "00001A2B". It is still block 0's original value, since the flipped byte lies
        // outside the field.
        EXPECT_EQ(checked.error().arg("contains"), fmt::format("{:08X}", original.front()));
    }
}

// The server's own name for the segment of a position, and ours.
void expect_same_wal_names(const TestServer& server, wal::WalSegSize seg_size) {
    // The positions lie on and around segment borders: 0/FFFFF and 0/100000 are the two sides of a
    // 1 MB border, and 0/FFFFFFFF and 1/0 those of the 4 GB border where the middle part of the
    // name changes.
    for (const char* lsn : {"0/0", "0/1", "0/FFFFF", "0/100000", "0/300A028", "0/FFFFFFFF", "1/0", "1/FFFFFF", "2A/B374D848",
                            "FF/FF000000"}) {
        // The server names the segment of the byte before the position it is given.
        const std::string theirs = server.psql(fmt::format("SELECT pg_walfile_name('{}'::pg_lsn + 1);", lsn));
        const auto position = nxdx::pure::page::Lsn::parse(lsn);
        ASSERT_TRUE(position.has_value());
        // The timeline is 1, as the server is newly made and has never been promoted.
        EXPECT_EQ(wal::wal_file_name(1, position->to_u64(), seg_size), theirs) << lsn << " with " << seg_size.bytes();
    }
}

TEST(ServerWal, SegmentNamesMatchTheServerForSeveralSegmentSizes) {
    for (const unsigned mb : {16U, 1U, 64U}) {
        SCOPED_TRACE(mb);
        TestServer server = TestServer::create({.data_checksums = false, .wal_segment_size_mb = mb});
        const auto seg_size = wal::WalSegSize::new_(std::uint64_t{mb} * 1024 * 1024);
        ASSERT_TRUE(seg_size.has_value());
        // The server reports this setting in bytes, so 16 MB reads "16777216".
        EXPECT_EQ(server.psql("SELECT setting FROM pg_settings WHERE name = 'wal_segment_size';"),
                  std::to_string(seg_size->bytes()));
        expect_same_wal_names(server, *seg_size);

        // The size is learned from the long header that begins a real segment, and the
        // current segment's file exists under the name we give it.
        const std::string current = server.psql("SELECT pg_walfile_name(pg_current_wal_lsn());");
        // The long header at the start of a segment takes 40 bytes, and the segment size is one of
        // its fields.
        const std::string first_page = read_file(server.data_dir() / "pg_wal" / current).substr(0, 40);
        ASSERT_EQ(first_page.size(), 40U);
        // The size is kept for the whole process and differs on each turn, so one left by an
        // earlier turn or test is cleared before the new one is learned.
        wal::reset_wal_seg_size_for_tests();
        ASSERT_TRUE(wal::set_wal_seg_size(std::as_bytes(std::span(first_page))).has_value());
        EXPECT_EQ(wal::wal_seg_size(), *seg_size);

        // The empty segment file a streamed segment is written into has the server's size.
        TempDir dir("dorvane-wal-");
        const fs::path segment = dir / current;
        // No size is passed: the call relies on the one learned above, so it has to stay between
        // set_wal_seg_size() and the final reset.
        auto file = wal::create_empty_segment(segment);
        ASSERT_TRUE(file.has_value()) << file.error().io.text();
        EXPECT_EQ(fs::file_size(segment), seg_size->bytes());
        wal::reset_wal_seg_size_for_tests();
    }
}

}  // namespace

namespace {

// The fixture itself: what every later end-to-end test relies on.
TEST(TestServerFixture, StandsInForAnNxdServer) {
    // Goes through the server's features in one test, so that a broken fixture shows here and not
    // as a puzzling failure of a test about something else.
    TestServer server = TestServer::create(
        {.data_checksums = false, .extra_conf = {"archive_mode = on", "archive_command = '/bin/true'"}});
    EXPECT_EQ(server.psql("select version();"), "NXD 1.5.2");
    EXPECT_EQ(read_file(server.data_dir() / "NXD_VERSION"), "1.5.2\n");
    EXPECT_EQ(server.psql("SHOW archive_mode;"), "on");
    EXPECT_EQ(server.psql("SHOW wal_level;"), "replica");

    // Start and stop a backup in one session, as the program does.
    const std::string backup = server.psql(
        "SELECT lsn, timeline FROM nxd_start_backup('fixture-label', true, false);"
        "SELECT lsn > '0/0', labelfile LIKE '%LABEL: fixture-label%', timeline FROM nxd_stop_backup(false, true);");
    // Expects two lines, the start position with timeline 1, then "t|t|1": the stop lies beyond
    // 0/0, the label file carries the label, and the timeline is unchanged.
    EXPECT_TRUE(std::regex_match(backup, std::regex("[0-9A-F]+/[0-9A-F]+\\|1\nt\\|t\\|1"))) << backup;

    // nxd.auto.conf is read when present.
    std::ofstream(server.data_dir() / "nxd.auto.conf") << "work_mem = '7MB'\n";
    server.reload();
    EXPECT_EQ(server.psql("SHOW work_mem;"), "7MB");

    // Roles with passwords authenticate with their own method, over TCP too.
    server.create_role("md5_user", "md5-secret", dorvane::testing::AuthMethod::Md5);
    server.create_role("scram_user", "scram-secret", dorvane::testing::AuthMethod::ScramSha256, false);
    // Shows how each password is stored: an md5 hash starts with "md5", and a SCRAM secret is cut
    // to its first five letters.
    EXPECT_EQ(server.psql("SELECT rolname || ':' || CASE WHEN rolpassword LIKE 'md5%' THEN 'md5' "
                          "ELSE left(rolpassword, 5) END FROM pg_authid WHERE rolname LIKE '%_user' ORDER BY 1;"),
              "md5_user:md5\nscram_user:SCRAM");
    for (const auto& [user, password] : {std::pair{"md5_user", "md5-secret"}, std::pair{"scram_user", "scram-secret"}}) {
        EXPECT_TRUE(server.try_psql("select 1", "nxd", user, password).ok()) << user;
        // Without this refusal the success above would prove little, as a server that trusts every
        // local user would accept the right password too.
        EXPECT_FALSE(server.try_psql("select 1", "nxd", user, std::string("wrong")).ok()) << user;
        const auto tcp = dorvane::testing::run_command(
            {pg_bin("psql").string(), "-X", "-At", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-U", user,
             "-d", "nxd", "-c", "select version()"},
            {{"PGPASSWORD", password}});
        // The newline is there because run_command() returns the output as it is, while psql() on
        // the server gives it without the last line end.
        EXPECT_EQ(tcp.out, "NXD 1.5.2\n") << user << tcp.err;
    }

    // The server's user can run the program's binary.
    const fs::path binary = dorvane::testing::dorvane_binary_for_postgres();
    EXPECT_TRUE(dorvane::testing::run_as_postgres({"test", "-x", binary.string()}).ok());

    // Kept to show that start() after stop() brings up a new process rather than finding the old
    // one still running.
    const auto pid = server.pid();
    ASSERT_TRUE(pid.has_value());
    server.stop();
    EXPECT_FALSE(server.running());
    server.start();
    EXPECT_NE(server.pid(), pid);
}

// With a password required of the server's main role, psql() must supply it by itself; the refused
// wrong one shows that it is really asked for.
TEST(TestServerFixture, PasswordAuthenticationForTheNxdRole) {
    TestServer server = TestServer::create({.data_checksums = false, .auth = dorvane::testing::AuthMethod::ScramSha256});
    EXPECT_EQ(server.psql("select current_user;"), "nxd");
    EXPECT_FALSE(server.try_psql("select 1", "nxd", "nxd", std::string("wrong")).ok());
}

}  // namespace
