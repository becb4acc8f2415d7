// The single conversion steps and the pieces under them: the time text of the older
// formats, taking one file out of a compressed backup, and the terminal question.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalog/backward_compatibility/backward_compatibility.hpp"
#include "catalog/backward_compatibility/versions/rfc3339.hpp"
#include "catalog/backward_compatibility/versions/version_1_3_0.hpp"
#include "catalog/backward_compatibility/versions/version_1_4_0.hpp"
#include "common_errors.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "upgrade_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bc = dorvane::catalog::backward_compatibility;
namespace v12 = bc::versions::version_1_2_0;
namespace v13 = bc::versions::version_1_3_0;
namespace v14 = bc::versions::version_1_4_0;
namespace rfc3339 = bc::versions::rfc3339;
namespace archive_functions = dorvane::files::archive_file::archive_functions;
using dorvane::catalog::backup::DateTime;
using dorvane::catalog::backup::Identifier;
using namespace dorvane::testing::upgrade;

// Level and target that start the captured log lines; the trailing space lets a message be
// appended directly.
constexpr std::string_view k_step_1_2_0 = "WARN dorvane::catalog::backward_compatibility::versions::version_1_3_0 ";

// A context whose question throws, so a step that asks anything fails the test instead of silently
// taking an answer.
bc::UpgradeContext context_for(const fs::path& dir) {
    return bc::UpgradeContext{dir, [](const std::string&) -> bool { throw std::logic_error("no question expected"); }};
}

// Opens the control file the same way and borrows the error's own text, so the system's wording is
// not spelled out here. It fits only directories where that open fails, because error() has a
// meaning only then.
std::string control_file_warning(const fs::path& dir) {
    auto control = nxdx::pure::control_file::ControlFile::open_read_only(dir);
    EXPECT_FALSE(control.has_value());
    return std::string(k_step_1_2_0) + "Failed to get cluster version: " + control.error().text();
}

mode_t mode_of(const fs::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
}

// The step from 1.2.0 reads each backup's cluster version; what cannot be read only
// warns, and nothing is made outside the backups directory.
TEST_F(UpgradeTest, ClusterVersionsFromControlFilesAndArchives) {
    // The key serves as map key, identifier and directory name alike. The warnings are functions
    // because their text holds paths that are known only once the case's directory has been
    // chosen.
    struct Case {
        const char* name;
        const char* key;
        bool archived;
        std::function<void(const fs::path& backup)> setup;
        std::function<std::vector<std::string>(const fs::path& backup)> warnings;
        v12::ClusterVersion expected;
    };
    const Case cases[] = {
        {"plain backup with a known version", "A1", false,
         [](const fs::path& b) {
             fs::create_directories(b / "global");
             write_control_file(b / "global/pg_control", 202101251);
         },
         [](const fs::path&) { return std::vector<std::string>{}; }, v12::ClusterVersion::V1_3_0},
        {"unknown catalog version, no warning", "A2", false,
         [](const fs::path& b) {
             fs::create_directories(b / "global");
             // This control file can be read, but its catalog number matches no known version. The
             // result is Undefined, as for an unreadable file, yet nothing is logged.
             write_control_file(b / "global/pg_control", 202209061);
         },
         [](const fs::path&) { return std::vector<std::string>{}; }, v12::ClusterVersion::Undefined},
        {"plain backup whose directory is missing", "A3", false, [](const fs::path&) {},
         [](const fs::path& b) { return std::vector<std::string>{control_file_warning(b)}; },
         v12::ClusterVersion::Undefined},
        {"compressed backup whose directory is missing", "A4", true, [](const fs::path&) {},
         [](const fs::path& b) {
             // Two warnings in this order: the archive is tried first, and after it fails the
             // control file in the backup directory is tried as well.
             return std::vector<std::string>{
                 fmt::format("{}Failed to get database cluster version from archive: Could not open the file \"{}\"",
                             k_step_1_2_0, (b / "A4.tar.lz4").string()),
                 control_file_warning(b)};
         },
         v12::ClusterVersion::Undefined},
        {"compressed backup without a control file", "A5", true,
         [](const fs::path& b) {
             // The source tree stays under src, where no lookup goes: the step wants
             // global/pg_control directly in the backup or in the archive.
             fs::create_directories(b / "src");
             write_file(b / "src/NXD_VERSION", "1.3.0");
             make_archive(b / "src", b / "A5.tar.lz4");
         },
         [](const fs::path& b) {
             return std::vector<std::string>{
                 fmt::format("{}Failed to get database cluster version from archive: File \"global/pg_control\" not "
                             "found in archive \"{}\"",
                             k_step_1_2_0, (b / "A5.tar.lz4").string()),
                 control_file_warning(b)};
         },
         v12::ClusterVersion::Undefined},
        {"compressed backup with a control file", "A6", true,
         [](const fs::path& b) {
             fs::create_directories(b / "src/global");
             // The only loose control file lies under src, not under the backup's own global
             // directory, so V1_1_0 can come only from the archive.
             write_control_file(b / "src/global/pg_control", 202011020);
             make_archive(b / "src", b / "A6.tar.lz4");
         },
         [](const fs::path&) { return std::vector<std::string>{}; }, v12::ClusterVersion::V1_1_0},
        {"a key that is no backup name", "../A7", true, [](const fs::path&) {},
         [](const fs::path&) { return std::vector<std::string>{}; }, v12::ClusterVersion::Undefined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink collects lines across the loop; without clearing, a case would also see the
        // warnings of the cases before it.
        sink->lines.clear();
        const fs::path dir = tmp / c.name / "backups";
        fs::create_directories(dir);
        const fs::path backup = dir / c.key;
        c.setup(backup);
        // Must be taken before the conversion, which may create the directory itself.
        const bool existed = fs::exists(backup);
        // The recorded directory differs from the one in the context. The result has to carry the
        // context's directory, and the recorded path must not appear on disk.
        v12::Catalog old{"/recorded/elsewhere", {}};
        v12::Backup record;
        record.identifier = Identifier(c.key);
        record.archived = c.archived;
        // The old format keeps the position as one 64-bit number. The upper half becomes file_id
        // and the lower half byte_offset, so (1 << 32) | 40 is expected as Lsn (1, 40).
        record.start_lsn = (std::uint64_t{1} << 32) | 40;
        old.backups.emplace(Identifier(c.key), record);

        auto converted = v13::try_from(std::move(old), context_for(dir));
        ASSERT_TRUE(converted.has_value()) << chain_text(converted.error());
        EXPECT_EQ(converted->catalog_dir.as_path(), dir);
        const auto& result = converted->backups.at(Identifier(c.key));
        EXPECT_EQ(result.cluster_version, c.expected);
        EXPECT_EQ(result.start_lsn, nxdx::pure::page::Lsn::new_(1, 40));
        // The expected warnings are built after the conversion, so control_file_warning meets the
        // directory in the state the step left it in, including a directory it has just made.
        EXPECT_EQ(sink->lines, c.warnings(backup));
        // Only a compressed backup's missing directory is made, with mode 0750.
        if (!existed) {
            // A3 is not archived and A7 has an invalid key, so neither gets a directory; A4 is
            // archived with a valid key and does.
            const bool made = c.archived && Identifier(c.key).is_valid();
            EXPECT_EQ(fs::exists(backup), made);
            if (made) {
                EXPECT_EQ(mode_of(backup), 0750 & ~::umask(::umask(0)));
            }
        }
    }
    // From inside backups, "../A7" leads to a sibling of that directory, which is the place a
    // careless join would have created.
    EXPECT_FALSE(fs::exists(tmp / "a key that is no backup name" / "A7"));
    EXPECT_FALSE(fs::exists("/recorded/elsewhere"));
}

// The step from 1.3.0 needs every backup on disk with its server release; one bad
// backup stops it with the cause.
TEST_F(UpgradeTest, BackupsTheStepFrom130CannotRead) {
    // The kind is checked on the returned error itself, the text on the error beneath it.
    struct Case {
        const char* name;
        const char* identifier;
        std::function<void(const fs::path& backup)> setup;
        bc::ErrorKind kind;
        std::string cause;  // the cause's text; a "{}" stands for the backup's path
    };
    // These three directories are enough to pass as a backup: B4 has nothing else and gets as far
    // as the version file, while B2 with global alone is turned away earlier.
    auto plain = [](const fs::path& b) {
        for (const char* name : {"global", "base", "pg_tblspc"}) {
            fs::create_directories(b / name);
        }
    };
    // The cases follow the checks in turn: the path is a directory, it looks like a backup, its
    // release can be read. For ".." the three directories are created in the parent of backups, so
    // the layout is fine and the refusal comes from the name.
    const Case cases[] = {
        {"missing directory", "B1", [](const fs::path&) {}, bc::ErrorKind::DirectoryError, "\"{}\" is not a directory"},
        {"no backup inside", "B2", [](const fs::path& b) { fs::create_directories(b / "global"); },
         bc::ErrorKind::DirectoryError, "\"{}\" is not a valid directory to restore from"},
        {"no backup name", "..", plain, bc::ErrorKind::DirectoryError,
         "\"{}\" is not a valid directory to restore from"},
        {"no version file", "B4", plain, bc::ErrorKind::VersionsError, "Failed to get cluster version"},
        {"unknown release", "B5",
         [&](const fs::path& b) {
             plain(b);
             // The file is found and read, but 2.0.0 is not a release the step knows, so the cause
             // differs from that of a missing file.
             write_file(b / "NXD_VERSION", "2.0.0\n");
         },
         bc::ErrorKind::VersionsError, "Unknown version"},
        {"archive without a version file", "B6",
         [](const fs::path& b) {
             fs::create_directories(b / "src/base");
             write_file(b / "src/base/x", "x");
             make_archive(b / "src", b / "B6.tar.lz4");
             // Leaves only the archive in the directory. The record is filled exactly as for B4
             // apart from its identifier, so the different cause text shows that the archive is
             // noticed from what is on disk.
             fs::remove_all(b / "src");
         },
         bc::ErrorKind::VersionsError, "Failed to get cluster version from archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / c.name / "backups";
        fs::create_directories(dir);
        const fs::path backup = dir / c.identifier;
        c.setup(backup);
        v13::Catalog old{dorvane::directory::Directory::new_stub("/recorded/elsewhere"), {}};
        v13::Backup record;
        record.identifier = Identifier(c.identifier);
        // The map key is B0 for every case while the record holds the case's identifier. The
        // expected paths use the latter, so the backup's directory must be derived from the record
        // and not from the key.
        old.backups.emplace(Identifier("B0"), record);

        auto converted = v14::try_from(std::move(old), context_for(dir));
        ASSERT_FALSE(converted.has_value());
        EXPECT_EQ(converted.error().kind(), c.kind);
        // Fatal, because the cause is dereferenced below.
        ASSERT_NE(converted.error().cause(), nullptr);
        std::string expected = c.cause;
        // Puts the real path into the causes that mention it; a text without "{}" stays as it is.
        replace_all(expected, "{}", backup.string());
        EXPECT_EQ(converted.error().cause()->text(), expected);
    }
    EXPECT_FALSE(fs::exists("/recorded/elsewhere"));
}

// The step from 1.3.0 takes the release out of a compressed backup's archive and
// leaves the file beside it.
TEST_F(UpgradeTest, TheReleaseOfACompressedBackupComesFromItsArchive) {
    const fs::path dir = tmp / "backups";
    const fs::path backup = dir / "C1";
    fs::create_directories(backup / "src");
    write_file(backup / "src/NXD_VERSION", "1.5.0\n");
    make_archive(backup / "src", backup / "C1.tar.lz4");
    // With the source tree gone, the version file can only come out of the archive.
    fs::remove_all(backup / "src");
    v13::Catalog old{dorvane::directory::Directory::new_stub(dir), {}};
    v13::Backup record;
    record.identifier = Identifier("C1");
    record.archived = true;
    record.kind = bc::versions::version_1_1_0::Kind::Incremental;
    // The recorded cluster version and the release in the archive disagree, which shows where each
    // result comes from: V1_2_0 turns into 202012011, while the archived 1.5.0 gives base_version.
    record.cluster_version = v12::ClusterVersion::V1_2_0;
    old.backups.emplace(Identifier("C1"), record);

    auto converted = v14::try_from(std::move(old), context_for(dir));
    ASSERT_TRUE(converted.has_value()) << chain_text(converted.error());
    const auto& result = converted->backups.at(Identifier("C1"));
    EXPECT_EQ(result.base_version, bc::versions::BaseVersion::V1_5_0);
    EXPECT_EQ(result.cluster_version, 202012011u);
    // The old kind has no copy kind, so a plain Incremental is read as a direct copy.
    EXPECT_EQ(result.kind, dorvane::catalog::backup::Kind::incremental(dorvane::catalog::backup::CopyKind::Direct));
    EXPECT_FALSE(result.remote);
    // The extracted file keeps its trailing newline, which the reading of the release has to
    // tolerate.
    EXPECT_EQ(read_file(backup / "NXD_VERSION"), "1.5.0\n");
}

// Reading shifts the time by its offset: 06:04:05+03:00 is 03:04:05 in UTC, and 23:30:00-01:30
// moves on to 01:00:00 of the next day.
TEST(OldFormatTime, ReadsAnyOffsetAndWritesUtc) {
    struct Case {
        const char* text;
        const char* written;  // null: refused
    };
    // A fraction is written with three, six or nine digits, the shortest that loses nothing: .5
    // becomes .500, and .000250 stays at six. A tenth digit is cut off, not refused. Refused are a
    // missing offset, a dot without digits, a space before the offset, February 30, hour 24 and an
    // underscore as separator.
    const Case cases[] = {
        {"2024-01-02T06:04:05+03:00", "2024-01-02T03:04:05Z"},
        {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05Z"},
        {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z"},
        {"2024-01-01T23:30:00-01:30", "2024-01-02T01:00:00Z"},
        {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500Z"},
        {"2024-01-02T03:04:05.000250Z", "2024-01-02T03:04:05.000250Z"},
        {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
        {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
        {"2024-01-02T03:04:05", nullptr},
        {"2024-01-02T03:04:05.Z", nullptr},
        {"2024-01-02 03:04:05.000000000 +00:00", nullptr},
        {"2024-02-30T03:04:05Z", nullptr},
        {"2024-01-02T24:00:00Z", nullptr},
        {"2024-01-02_03:04:05Z", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = rfc3339::deserialize(c.text);
        // A refused text has no time to write back, so the case ends here.
        if (c.written == nullptr) {
            EXPECT_FALSE(time.has_value());
            continue;
        }
        ASSERT_TRUE(time.has_value()) << time.error();
        EXPECT_EQ(rfc3339::serialize(*time), c.written);
    }
}

// Entries of archives written by tar are found by their path whatever header carries
// it; a missing entry and a damaged archive are errors of their own.
TEST(ArchiveEntry, UnpacksOneFileOutOfATarInLz4Archive) {
    dorvane::testing::TempDir tmp;
    // Too long for the 100-byte name field: a GNU long-name entry, or a ustar prefix.
    const std::string long_dir = std::string(60, 'd') + "/" + std::string(60, 'e');
    // The directory part alone is 121 characters, 60 + 1 + 60. The same file name also exists at
    // the top with other content, so a match on the last path component could return the wrong
    // file.
    fs::create_directories(tmp / "src" / long_dir);
    write_file(tmp / "src" / long_dir / "NXD_VERSION", "deep");
    write_file(tmp / "src/NXD_VERSION", "top");
    make_archive(tmp / "src", tmp / "gnu.tar.lz4");
    // Only the long directory goes into this archive. Without pipefail the exit status would be
    // that of lz4 alone, and a failing tar would go unnoticed.
    const auto ustar = dorvane::testing::run_command(
        {"bash", "-o", "pipefail", "-c",
         fmt::format("tar --format=ustar -C '{}' -cf - {} | lz4 -q -z - '{}'", (tmp / "src").string(),
                     std::string(60, 'd'), (tmp / "ustar.tar.lz4").string())});
    ASSERT_TRUE(ustar.ok()) << ustar.err;

    for (const char* archive : {"gnu.tar.lz4", "ustar.tar.lz4"}) {
        SCOPED_TRACE(archive);
        const fs::path out = tmp / (std::string(archive) + ".out");
        // Each archive unpacks into its own directory, so a file left by the first cannot satisfy
        // the check for the second.
        fs::create_directories(out);
        auto unpacked = archive_functions::unpack_specified_file(tmp / archive, long_dir + "/NXD_VERSION", out);
        ASSERT_TRUE(unpacked.has_value()) << chain_text(unpacked.error());
        EXPECT_EQ(read_file(out / long_dir / "NXD_VERSION"), "deep");
        // Only the requested path may be written, not its namesake at the top.
        EXPECT_FALSE(fs::exists(out / "NXD_VERSION"));
    }

    auto missing = archive_functions::unpack_specified_file(tmp / "gnu.tar.lz4", "global/pg_control", tmp.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), archive_functions::ErrorKind::FileNotFoundInArchive);

    // A damaged archive is an unexpected read error, never a missing entry.
    auto expect_damaged = [](const archive_functions::Error& error) {
        EXPECT_EQ(error.kind(), archive_functions::ErrorKind::CommonError) << chain_text(error);
        // The cast gives null both for a missing cause and for one of another type, so the next
        // check covers both before the pointer is used.
        const auto* cause = dynamic_cast<const dorvane::common_errors::Error*>(error.cause());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->kind(), dorvane::common_errors::Kind::UnexpectedIoError);
    };
    const std::string whole = read_file(tmp / "gnu.tar.lz4");
    // Half of the compressed bytes leaves the stream without its end. The name asked for is not in
    // the archive, so the search cannot stop early at a match and has to run into the cut.
    write_file(tmp / "cut.tar.lz4", whole.substr(0, whole.size() / 2));
    auto cut = archive_functions::unpack_specified_file(tmp / "cut.tar.lz4", "absent", tmp.path());
    ASSERT_FALSE(cut.has_value());
    expect_damaged(cut.error());

    // Here the very start is wrong: the text does not open with an LZ4 frame header, so reading
    // fails before there is a tar entry to compare.
    write_file(tmp / "plain.tar.lz4", "this is no LZ4 frame at all, just text");
    auto plain = archive_functions::unpack_specified_file(tmp / "plain.tar.lz4", "NXD_VERSION", tmp.path());
    ASSERT_FALSE(plain.has_value());
    expect_damaged(plain.error());
}

// The conversion's default question is the terminal question of the prompt module
// (tested there); a process without a controlling terminal gets no as its answer, so
// nothing is deleted unattended.
TEST(DeletePrompt, AnswersNoWithoutATerminal) {
    // The question is asked in a child because setsid gives up the controlling terminal for the
    // calling process, which the test runner should keep. A freshly forked child is not a process
    // group leader, as setsid requires.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The answer travels back as the exit status, 1 for yes and 0 for no. _exit ends the child at
    // once, without running the exit handlers or the remaining tests inherited from the parent.
    if (child == 0) {
        ::setsid();
        ::_exit(bc::terminal_prompt()("Delete?") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so a normal exit is checked
    // separately from the answer.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
