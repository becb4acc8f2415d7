// Unpacks an archive into a target as the unprivileged user `nobody`, for the tests of
// what file modes allow: root ignores them. Started by root with
//   <archive> <target> <workers>
// it claims the target as a restore does (made when missing), unpacks the archive with
// that many workers and, when the unpacking fails, takes back what it wrote. Exit
// status 0: unpacked; 1: the unpacking failed (its error chain on standard error) and
// the target was taken back; 2: the target could not be taken back either; 3: bad
// use.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "directory/partial_target.hpp"
#include "errors/chain.hpp"
#include "files/archive_file/archive_file.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "locale.hpp"
#include "progressbar.hpp"

int main(int argc, char** argv) {
    constexpr uid_t k_nobody = 65534;
    if (argc != 4 || ::setgroups(0, nullptr) != 0 || ::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0) {
        std::fputs("usage: unpack_as_nobody <archive> <target> <workers>, started by root\n", stderr);
        return 3;
    }
    if (!dorvane::locale::setup_tolmen()) {
        return 3;
    }
    namespace archive = dorvane::files::archive_file;
    const std::filesystem::path target = argv[2];
    dorvane::directory::partial_target::PartialTarget written;
    if (auto claimed = written.claim(target, 0750); !claimed) {
        std::fputs(errors::chain_text(claimed.error()).c_str(), stderr);
        return 3;
    }
    auto file = archive::ArchivedBackupFile::check(argv[1]);
    if (!file) {
        std::fputs("not an archive\n", stderr);
        return 3;
    }
    const auto unpacked = archive::archive_functions::unarchive_files(
        *file, target, dorvane::progressbar::MaybeProgressBar::empty(), {}, {},
        static_cast<std::size_t>(std::stoul(argv[3])));
    if (unpacked) {
        return 0;
    }
    std::fputs((errors::chain_text(unpacked.error()) + "\n").c_str(), stderr);
    return written.remove() ? 1 : 2;
}
