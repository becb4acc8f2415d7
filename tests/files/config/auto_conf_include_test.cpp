// Whether a data directory's "postgresql.conf" reads "nxd.auto.conf".
#include "files/config/auto_conf_include.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorvane::files::config::file_includes_auto_conf;
using dorvane::files::config::includes_auto_conf;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

TEST(AutoConfIncludeTest, IncludeLines) {
    // Absolute include paths are measured against this directory, which the test does not create.
    const fs::path data = "/srv/restored";
    struct Case {
        const char* line;
        bool includes;
    };
    // The keyword may be in any case, and the equals sign and the quotes may be left out. After
    // the value a comment is accepted but other text is not. The path counts once resolved:
    // './nxd.auto.conf' and '/srv/restored/./nxd.auto.conf' both name the file in `data`.
    const Case cases[] = {
        {"include_if_exists = 'nxd.auto.conf'", true},
        {"  INCLUDE_IF_EXISTS='nxd.auto.conf'   # the restore's settings", true},
        {"include 'nxd.auto.conf'", true},
        {"include = nxd.auto.conf", true},
        {"include_if_exists = './nxd.auto.conf'", true},
        {"include_if_exists = '/srv/restored/nxd.auto.conf'", true},
        {"include_if_exists = '/srv/restored/./nxd.auto.conf'", true},
        // Another directory's file, another file, or no directive at all.
        {"include_if_exists = '/srv/pgdata/nxd.auto.conf'", false},
        {"include_if_exists = 'conf.d/nxd.auto.conf'", false},
        {"include_if_exists = 'nxd.auto.conf.bak'", false},
        {"include_dir = 'nxd.auto.conf'", false},
        {"#include_if_exists = 'nxd.auto.conf'", false},
        {"# include_if_exists = 'nxd.auto.conf'", false},
        {"include_if_exists = 'nxd.auto.conf", false},  // unterminated
        {"include_if_exists = 'nxd.auto.conf' junk", false},
        {"included = 'nxd.auto.conf'", false},
        {"archive_command = 'include nxd.auto.conf'", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(includes_auto_conf(c.line, data), c.includes);
    }
}

// The answer has three values: true or false for a file that was read, nullopt for one that was
// not.
TEST(AutoConfIncludeTest, TheFileIsReadLineByLineAndNeverThroughALink) {
    TempDir dir;
    const fs::path conf = dir / "postgresql.conf";
    // The line anywhere, also as the last line without a line feed, after a line far
    // longer than any directive.
    write_file(conf, "port = 5433\n" + std::string(200 * 1024, '#') + "\ninclude_if_exists = 'nxd.auto.conf'");
    EXPECT_EQ(file_includes_auto_conf(conf, dir.path()), true);
    // The carriage return before each line feed must not count as text after the value, which
    // would turn the directive down.
    write_file(conf, "port = 5433\r\ninclude_if_exists = 'nxd.auto.conf'\r\nwal_level = replica\r\n");
    EXPECT_EQ(file_includes_auto_conf(conf, dir.path()), true);
    write_file(conf, "port = 5433\n#include_if_exists = 'nxd.auto.conf'\n");
    // An empty optional does not equal false, so this also proves that the file was read.
    EXPECT_EQ(file_includes_auto_conf(conf, dir.path()), false);

    // Nothing to read: missing, a link, a FIFO (which must not hold the reader up).
    EXPECT_EQ(file_includes_auto_conf(dir / "missing.conf", dir.path()), std::nullopt);
    // The linked file does hold the directive, so following the link would give true.
    write_file(dir / "real.conf", "include_if_exists = 'nxd.auto.conf'\n");
    fs::create_symlink(dir / "real.conf", dir / "link.conf");
    EXPECT_EQ(file_includes_auto_conf(dir / "link.conf", dir.path()), std::nullopt);
    // Opening a FIFO for reading normally waits for a writer, and none comes here: a blocking open
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.conf").c_str(), 0600), 0);
    EXPECT_EQ(file_includes_auto_conf(dir / "fifo.conf", dir.path()), std::nullopt);
}

}  // namespace
