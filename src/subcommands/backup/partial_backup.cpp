#include "subcommands/backup/partial_backup.hpp"

#include <atomic>

#include "directory/remove_directory.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup::partial_backup {

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::backup";

}  // namespace

bool directory_exists(const std::filesystem::path& dir) { return static_cast<bool>(sys::lstat(dir)); }

std::expected<directory::empty_directory::EmptyDir, directory::Error> make_backup_dir(const std::filesystem::path& dir) {
    const bool was_there = directory_exists(dir);
    auto made = directory::empty_directory::EmptyDir::with_mode(dir, 0750);
    if (made && !was_there) {
        if (const auto identity = leftovers::directory_identity(dir)) {
            leftovers::backup_dir_made(*identity);
        }
    }
    return made;
}

std::expected<std::uint64_t, fs_utils::RemoveTreeError> remove_partial_backup(const catalog::backup::Identifier& identifier,
                                                                              const std::filesystem::path& dir,
                                                                              const directory::remove_directory::RecordStep& record) {
    if (!directory_exists(dir)) {
        return 0;
    }
    std::atomic<std::uint64_t> freed{0};
    auto removed = directory::remove_directory::RemoveDir(directory::Directory::new_stub(dir))
                       .remove_marked(progressbar::MaybeProgressBar::empty(), freed, record);
    if (!removed) {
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
