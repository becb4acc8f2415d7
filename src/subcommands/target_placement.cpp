#include "subcommands/target_placement.hpp"

#include <sys/stat.h>

#include <vector>

#include "catalog/catalog.hpp"
#include "errors/try.hpp"
#include "fs_utils/paths.hpp"
#include "leftovers.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::target_placement {

namespace fs = std::filesystem;

namespace {

// A backups directory is known by its catalog file; a link there counts as well, for
// the catalog follows it when it loads.
bool holds_catalog(const fs::path& dir) {
    const auto status = sys::stat(dir / catalog::k_catalog_file);
    return status && S_ISREG(status->st_mode);
}

// The directories that exist at `path` and above it, each by its identity (device and
// inode, links followed): what a directory is does not depend on the name it was
// given, a bind mount or a link. A target that does not exist yet starts at its
// nearest existing parent.
std::vector<leftovers::Identity> identities_up(const fs::path& path) {
    std::vector<leftovers::Identity> found;
    for (fs::path dir = fs_utils::resolved_path(path);; dir = dir.parent_path()) {
        if (const auto identity = leftovers::directory_identity(dir)) {
            found.push_back(*identity);
        }
        if (dir == dir.parent_path() || dir.empty()) {
            return found;
        }
    }
}

bool holds(const std::vector<leftovers::Identity>& identities, const std::optional<leftovers::Identity>& identity) {
    if (!identity) {
        return false;
    }
    for (const leftovers::Identity& candidate : identities) {
        if (candidate == *identity) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::expected<void, directory::Error> check_target_place(const fs::path& target,
                                                         const std::optional<fs::path>& catalog_dir,
                                                         const std::optional<fs::path>& wal_directory) {
    const std::vector<leftovers::Identity> target_up = identities_up(target);
    const auto target_itself = leftovers::directory_identity(target);
    // `inside` when the target is `dir` or lies in it, `around` when it holds it.
    const auto apart = [&](const fs::path& dir, const fs::path& named, auto inside,
                           auto around) -> std::expected<void, directory::Error> {
        if (holds(target_up, leftovers::directory_identity(dir))) {
            return std::unexpected(inside(target, named));
        }
        if (holds(identities_up(dir), target_itself)) {
            return std::unexpected(around(target, named));
        }
        return {};
    };
    if (catalog_dir) {
        TRY(apart(*catalog_dir, *catalog_dir, directory::target_inside_backups_dir,
                  directory::backups_dir_inside_target));
    }
    // The archive the restored server fetches its WAL from, the directory's "wal": a
    // target there would mix a cluster's files with the archive's segments, and one
    // holding it would empty the archive along with itself when the restore fails.
    // A directory beside it (another child of the WAL directory) is no part of it.
    if (wal_directory) {
        TRY(apart(*wal_directory / "wal", *wal_directory, directory::target_inside_wal_archive,
                  directory::wal_archive_inside_target));
    }
    for (fs::path dir = fs_utils::resolved_path(target);; dir = dir.parent_path()) {
        if (holds_catalog(dir)) {
            return std::unexpected(directory::target_inside_backups_dir(target, dir));
        }
        if (dir == dir.parent_path() || dir.empty()) {
            return {};
        }
    }
}

std::expected<void, directory::Error> check_targets_place(const fs::path& target,
                                                          std::span<const TablespaceMapping> tablespace_targets,
                                                          const std::optional<fs::path>& catalog_dir,
                                                          const std::optional<fs::path>& wal_directory) {
    TRY(check_target_place(target, catalog_dir, wal_directory));
    for (const TablespaceMapping& map : tablespace_targets) {
        TRY(check_target_place(map.to, catalog_dir, wal_directory));
    }
    return {};
}

}  // namespace dorvane::subcommands::target_placement
