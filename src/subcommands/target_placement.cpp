#include "subcommands/target_placement.hpp"

#include <sys/stat.h>

#include "catalog/catalog.hpp"
#include "errors/try.hpp"
#include "fs_utils/paths.hpp"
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

}  // namespace

std::expected<void, directory::Error> check_target_place(const fs::path& target,
                                                         const std::optional<fs::path>& catalog_dir,
                                                         const std::optional<fs::path>& wal_directory) {
    const fs::path resolved_target = fs_utils::resolved_path(target);
    // `inside` when the target lies in `dir`, `around` when it holds it.
    const auto apart = [&](const fs::path& dir, auto inside, auto around) -> std::expected<void, directory::Error> {
        const fs::path resolved = fs_utils::resolved_path(dir);
        if (fs_utils::is_within(resolved_target, resolved)) {
            return std::unexpected(inside(target, dir));
        }
        if (fs_utils::is_within(resolved, resolved_target)) {
            return std::unexpected(around(target, dir));
        }
        return {};
    };
    if (catalog_dir) {
        TRY(apart(*catalog_dir, directory::target_inside_backups_dir, directory::backups_dir_inside_target));
    }
    // The archive the restored server fetches its WAL from: a target there would mix
    // a cluster's files with the archive's segments, and one holding it would empty
    // the archive along with itself when the restore fails.
    if (wal_directory) {
        TRY(apart(*wal_directory, directory::target_inside_wal_archive, directory::wal_archive_inside_target));
    }
    for (fs::path dir = resolved_target;; dir = dir.parent_path()) {
        if (holds_catalog(dir)) {
            return std::unexpected(directory::target_inside_backups_dir(target, dir));
        }
        if (dir == dir.parent_path()) {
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
