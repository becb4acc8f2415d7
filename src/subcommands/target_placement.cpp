#include "subcommands/target_placement.hpp"

#include <sys/stat.h>

#include "catalog/catalog.hpp"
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
                                                         const std::optional<fs::path>& catalog_dir) {
    const fs::path resolved_target = fs_utils::resolved_path(target);
    if (catalog_dir) {
        const fs::path resolved_catalog = fs_utils::resolved_path(*catalog_dir);
        if (fs_utils::is_within(resolved_target, resolved_catalog)) {
            return std::unexpected(directory::target_inside_backups_dir(target, *catalog_dir));
        }
        if (fs_utils::is_within(resolved_catalog, resolved_target)) {
            return std::unexpected(directory::backups_dir_inside_target(target, *catalog_dir));
        }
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

}  // namespace dorvane::subcommands::target_placement
