/*
 * Ties the removal of a failed backup's directory to its creation by file identity (device and
 * inode numbers) instead of by path alone. `make_backup_dir` stores that identity in `made_dir`,
 * and `remove_partial_backup` goes ahead only if the entry now at the path still matches it. The
 * state lasts as long as the process, so removal has an effect only after a creation in the same
 * run.
 */
#include "subcommands/backup/partial_backup.hpp"

#include <sys/stat.h>

#include <atomic>
#include <optional>

#include "directory/remove_directory.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup::partial_backup {

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::backup";

}  // namespace

namespace {

// The directory `make_backup_dir` made; a run makes one backup.
std::optional<leftovers::Identity> made_dir;

}  // namespace

bool made_by_this_run(const std::filesystem::path& dir) {
    // A link put in the directory's place is examined itself and fails the directory test; another
    // directory at the same path fails the identity comparison. A failed `lstat`, or no recorded
    // identity, also answers false.
    const auto status = sys::lstat(dir);
    return made_dir && status && S_ISDIR(status->st_mode) &&
           leftovers::Identity{status->st_dev, status->st_ino} == *made_dir;
}

std::expected<std::shared_ptr<fs_utils::TargetTree>, directory::Error> make_backup_dir(const std::filesystem::path& dir) {
    // Tests plant entries at the backup's name here, and below it once it is made.
    leftovers::hold_point("backup_dir");
    auto made = fs_utils::TargetTree::make_new(dir.parent_path(), dir.filename(), 0750);
    if (!made) {
        return std::unexpected(directory::common_error(common_errors::make_dir_error(dir, std::move(made).error())));
    }
    // The directory the run opened, whatever stands at its path by now.
    if (const auto root = (*made)->directory({}); root) {
        // Reads the identity from the open descriptor, so a swap at the path cannot get the wrong
        // directory recorded. If this fails, the backup still proceeds, but `made_dir` stays unset
        // and a later removal does nothing.
        if (const auto status = sys::fstat(root->get(), dir)) {
            made_dir = leftovers::Identity{status->st_dev, status->st_ino};
            leftovers::backup_dir_made(*made_dir);
        }
    }
    leftovers::hold_point("backup_dir_made");
    return std::shared_ptr<fs_utils::TargetTree>(std::move(*made));
}

std::expected<std::uint64_t, fs_utils::RemoveTreeError> remove_partial_backup(const catalog::backup::Identifier& identifier,
                                                                              const std::filesystem::path& dir,
                                                                              const directory::remove_directory::RecordStep& record) {
    // This zero is a success: nothing is logged and `record` is not run.
    if (!made_by_this_run(dir)) {
        return 0;
    }
    // Kept outside the result so that a removal that fails partway can still report its count in
    // the warning.
    std::atomic<std::uint64_t> freed{0};
    auto removed = directory::remove_directory::RemoveDir(directory::Directory::new_stub(dir))
                       .remove_marked(progressbar::MaybeProgressBar::empty(), freed, record);
    if (!removed) {
        // Logged before the return below, which moves the error out of `removed`.
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("partial_backup_left",
                                             {{"identifier", identifier.text()},
                                              {"path", ::errors::path_text(dir)},
                                              {"freed", catalog::backup::Size{freed.load()}.to_string()},
                                              {"error", ::errors::chain_text(removed.error())}}));
        return std::unexpected(std::move(removed).error());
    }
    logging::info(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("partial_backup_removed",
                                         {{"identifier", identifier.text()},
                                          {"path", ::errors::path_text(dir)},
                                          {"freed", catalog::backup::Size{freed.load()}.to_string()}}));
    return freed.load();
}

}  // namespace dorvane::subcommands::backup::partial_backup
