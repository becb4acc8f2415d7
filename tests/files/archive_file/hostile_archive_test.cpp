// Archives built to escape their target. Each is made at test time with python's
// tarfile module and compressed with the system lz4 tool; unpacking must leave
// everything outside the target exactly as it was.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <functional>

#include "archive_test_util.hpp"
#include "files/archive_file/archive_functions.hpp"

namespace {

using namespace dorvane::files::archive_file;
using namespace dorvane::files::archive_file::archive_functions;
using archive_test::mode_of;
using archive_test::quote;
using archive_test::read_file;
using archive_test::run;
using archive_test::snapshot;
using archive_test::TempDir;
using archive_test::write_file;

// One archive and what unpacking it must leave behind. The test loop first compares the outside
// directory with its snapshot, then calls check, so a check mostly covers what the target holds.
struct Case {
    const char* name;
    // Python statements pasted into the generated script, where OUT holds the path of this case's
    // outside directory.
    const char* body;
    // When false, unarchive_files must return an error, and its kind must be UnpackingFailed.
    bool succeeds;
    std::function<void(const fs::path& target, const fs::path& outside)> check;
    // Paths below the target that are handed to unarchive_files as links it may follow; empty
    // unless a case sets it.
    AllowedLinks allowed = {};
    // Links the restore made before unpacking: (path below the target, what it points to).
    std::vector<std::pair<std::string, std::string>> existing_links = {};
};

struct Made {
    fs::path archive;
    std::string body;
    fs::path outside;
};

// Builds all archives with one run of python, each compressed by the system tool.
void make_archives(const fs::path& dir, const std::vector<Made>& archives) {
    // The bodies call helpers such as f, d, l and h that nothing here defines, so the prelude has
    // to come first in the script.
    std::string script = archive_test::k_tar_prelude;
    for (const auto& a : archives) {
        fs::create_directories(a.archive.parent_path());
        // t and OUT are bound anew for each archive, so a body must sit between its own open and
        // close. The plain tar goes to the archive's name plus ".tmp", which lz4 then compresses
        // into the final name.
        script += fmt::format("t = tarfile.open({}, 'w', format=tarfile.PAX_FORMAT)\nOUT = {}\n{}\nt.close()\n",
                              quote(a.archive.string() + ".tmp"), quote(a.outside), a.body);
    }
    write_file(dir / "make.py", script);
    ASSERT_EQ(run("python3 " + quote(dir / "make.py")).first, 0);
    for (const auto& a : archives) {
        ASSERT_EQ(run("lz4 -q -f " + quote(a.archive.string() + ".tmp") + " " + quote(a.archive)).first, 0);
    }
}

// symlink_status looks at the link itself, so a dangling link still counts and a path that does
// not exist gives false.
bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Each case is unpacked once with one worker and once with four, into a target of its own, and the
// outside directory beside it must match its snapshot afterwards whether or not unpacking
// succeeds.
TEST(HostileArchives, NothingOutsideTheTargetChanges) {
    const std::vector<Case> cases = {
        {"parent components and absolute paths",
         "f('../outside/victim', b'evil'); f('a/../../outside/victim', b'evil'); "
         "f('./../outside/victim', b'evil'); f(OUT + '/victim', b'rooted')",
         true,
         [](const fs::path& target, const fs::path& outside) {
             // An absolute name loses its root and lands below the target: /tmp/x/0/outside/victim
             // becomes target/tmp/x/0/outside/victim. The entries with parent components are
             // dropped without failing the restore.
             EXPECT_EQ(read_file(target / outside.relative_path() / "victim"), "rooted");
             // The entry a/../../outside/victim is dropped whole, so not even its leading
             // directory is created.
             EXPECT_FALSE(fs::exists(target / "a"));
         }},
        // A link the archive made is never followed: a directory takes its place.
        {"file through a link to an outside directory",
         "l('evil', OUT); f('evil/victim', b'evil')", true,
         [](const fs::path& target, const fs::path&) {
             EXPECT_FALSE(is_link(target / "evil"));
             EXPECT_EQ(read_file(target / "evil/victim"), "evil");
         }},
        {"file through a relative link climbing out", "l('evil', '../outside'); f('evil/new', b'evil')", true,
         [](const fs::path& target, const fs::path& outside) {
             // The target and outside are siblings, so ../outside, resolved from the target, does
             // reach the outside directory; following the link would create new there.
             EXPECT_FALSE(fs::exists(outside / "new"));
             EXPECT_EQ(read_file(target / "evil/new"), "evil");
         }},
        {"file through a link to a directory inside the target", "d('real'); l('alias', 'real'); f('alias/f')",
         true, [](const fs::path& target, const fs::path&) {
             // Pointing inside the target does not exempt a link made by the archive: the file
             // goes into a fresh alias directory and real stays without it.
             EXPECT_FALSE(fs::exists(target / "real/f"));
             EXPECT_FALSE(is_link(target / "alias"));
         }},
        {"hard link to a link the archive made", "l('s', OUT + '/victim'); h('h', 's')", false,
         [](const fs::path& target, const fs::path&) { EXPECT_FALSE(fs::exists(fs::symlink_status(target / "h"))); }},
        {"file replacing a link to an outside file", "l('f', OUT + '/victim'); f('f', b'replaced')", true,
         [](const fs::path& target, const fs::path&) {
             EXPECT_FALSE(is_link(target / "f"));
             EXPECT_EQ(read_file(target / "f"), "replaced");
         }},
        {"directory replacing a link to an outside directory", "l('d', OUT + '/sub'); d('d', 0o700)", true,
         [](const fs::path& target, const fs::path&) {
             EXPECT_FALSE(is_link(target / "d"));
             EXPECT_EQ(mode_of(target / "d") & 07777, 0700u);
         }},
        {"hard link to an outside file", "h('h', '../outside/victim')", false,
         [](const fs::path& target, const fs::path&) { EXPECT_FALSE(fs::exists(target / "h")); }},
        {"hard link to an absolute outside path", "h('h', OUT + '/victim')", false,
         [](const fs::path& target, const fs::path&) { EXPECT_FALSE(fs::exists(target / "h")); }},
        {"file replacing a hard link", "f('a', b'A'); h('b', 'a'); f('b', b'B')", true,
         [](const fs::path& target, const fs::path&) {
             // After the hard link both names share one inode. Writing b in place would turn a
             // into "B" too, so b has to become a new file.
             EXPECT_EQ(read_file(target / "a"), "A");
             EXPECT_EQ(read_file(target / "b"), "B");
         }},
        {"special mode bits", "f('suid', mode=0o4755); f('sgid', mode=0o2750); d('sticky', 0o1777)", true,
         [](const fs::path& target, const fs::path&) {
             // The mask 07777 keeps the set-uid, set-gid and sticky bits in the comparison, so
             // 04755 must come out as exactly 0755, and 01777 as 0777.
             EXPECT_EQ(mode_of(target / "suid") & 07777, 0755u);
             EXPECT_EQ(mode_of(target / "sgid") & 07777, 0750u);
             EXPECT_EQ(mode_of(target / "sticky") & 07777, 0777u);
         }},
        {"extended attributes, devices and FIFOs",
         "f('x', pax={'SCHILY.xattr.user.evil': 'yes'}); dev('null'); fifo('pipe')", true,
         [](const fs::path& target, const fs::path&) {
             char value[16];
             // lgetxattr returns a negative value when the attribute is absent. The file itself is
             // still unpacked, as the case expects success.
             EXPECT_LT(::lgetxattr((target / "x").c_str(), "user.evil", value, sizeof value), 0);
             EXPECT_FALSE(fs::exists(fs::symlink_status(target / "null")));
             EXPECT_FALSE(fs::exists(fs::symlink_status(target / "pipe")));
         }},
        {"a pre-existing link that is not allowed", "f('pre/victim', b'evil')", true,
         [](const fs::path& target, const fs::path&) { EXPECT_FALSE(is_link(target / "pre")); },
         {},
         {{"pre", "OUTSIDE"}}},
        {"an allowed link the archive replaced with its own", "l('wal', OUT); f('wal/victim', b'evil')", true,
         [](const fs::path& target, const fs::path&) { EXPECT_FALSE(is_link(target / "wal")); },
         {"wal"},
         {{"wal", "OUTSIDE"}}},
    };

    TempDir dir;
    std::vector<Made> archives;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The case index names the directory, which keeps archives[i] and cases[i] in step and
        // gives every case its own outside directory.
        const fs::path root = dir / std::to_string(i);
        archives.push_back({root / "hostile.tar.lz4", cases[i].body, root / "outside"});
    }
    make_archives(dir.path(), archives);

    // The files of an archive are written by one worker or by several: the same rules hold.
    for (const std::size_t workers : {1, 4}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(fmt::format("{}, {} workers", c.name, workers));
            const fs::path outside = archives[i].outside;
            // Both worker rounds share the outside directory, so its contents are set up again
            // before each unpacking.
            write_file(outside / "victim", "original");
            fs::create_directories(outside / "sub");
            // 0750 differs from the 0700 that one archive asks for its directory d, so a mode
            // applied through the link to sub would change it.
            fs::permissions(outside / "sub", static_cast<fs::perms>(0750));
            // A separate target per worker count keeps the second round from starting on the first
            // round's output.
            const fs::path target = dir / std::to_string(i) / fmt::format("target{}", workers);
            fs::create_directories(target);
            for (const auto& [link, to] : c.existing_links) {
                fs::create_directories((target / link).parent_path());
                // "OUTSIDE" in the case table stands for the outside directory, whose path is
                // known only once the temporary directory exists.
                fs::create_symlink(to == "OUTSIDE" ? outside : fs::path(to), target / link);
            }
            // Taken after all the setup, so that any difference later comes from the unpacking
            // alone.
            const auto before = snapshot(outside);

            const auto result =
                unarchive_files(ArchivedBackupFile::check(archives[i].archive).value(), target,
                                dorvane::progressbar::MaybeProgressBar::empty(), {}, c.allowed, workers);
            EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : errors::chain_text(result.error()));
            if (!result) {
                EXPECT_EQ(result.error().kind(), ErrorKind::UnpackingFailed);
            }
            EXPECT_EQ(snapshot(outside), before);
            c.check(target, outside);
        }
    }
}

// The same archive is unpacked over an existing tablespace link, with and without that link in the
// allowed set. Both must succeed; only the place where the relation file ends up differs.
TEST(HostileArchives, OnlyAllowedTablespaceLinksAreFollowed) {
    TempDir dir;
    const fs::path archive = dir / "a.tar.lz4";
    make_archives(dir.path(), {{archive,
                                "d('pg_tblspc', 0o700); d('pg_tblspc/16384', 0o700); "
                                "d('pg_tblspc/16384/PG_14_202107181'); "
                                "f('pg_tblspc/16384/PG_14_202107181/16385', b'relation')",
                                dir / "outside"}});
    // The first pair fixes the element type as bool and int, which is why workers is cast to
    // std::size_t for the call below.
    for (const auto& [allowed, workers] : {std::pair{false, 1}, {true, 1}, {false, 4}, {true, 4}}) {
        SCOPED_TRACE(fmt::format("allowed {}, {} workers", allowed, workers));
        const fs::path target = dir / fmt::format("{}-{}", allowed ? "allowed" : "not-allowed", workers);
        // The location lies beside the target, for example allowed-4 and allowed-4-tablespace, so
        // a file found there can only have come through the link.
        const fs::path location = target.string() + "-tablespace";
        fs::create_directories(location);
        fs::create_directories(target / "pg_tblspc");
        // The link takes the very path that the archive holds as a directory entry, so unpacking
        // must choose between keeping it and replacing it.
        fs::create_symlink(location, target / "pg_tblspc/16384");
        const auto result = unarchive_files(ArchivedBackupFile::check(archive).value(), target,
                                            dorvane::progressbar::MaybeProgressBar::empty(), {},
                                            allowed ? AllowedLinks{"pg_tblspc/16384"} : AllowedLinks{},
                                            static_cast<std::size_t>(workers));
        ASSERT_TRUE(result.has_value()) << errors::chain_text(result.error());
        // A link that may not be followed is replaced by the archive's directory.
        EXPECT_EQ(is_link(target / "pg_tblspc/16384"), allowed);
        EXPECT_EQ(fs::exists(location / "PG_14_202107181/16385"), allowed);
        // Reading by the target's path works either way, through the kept link or in the real
        // directory that replaced it.
        EXPECT_EQ(read_file(target / "pg_tblspc/16384/PG_14_202107181/16385"), "relation");
    }
}

}  // namespace
