/*
 * Opens a single backup directory, finds its server release, or deletes it. The release always
 * comes from one small file: for a compressed backup that file is first unpacked into the
 * directory, after which both kinds of backup are read the same way. Errors of the lower layers
 * are wrapped into the error type each function returns.
 */
#include "catalog/backward_compatibility/backup_files.hpp"

#include <atomic>
#include <cstdint>

#include "catalog/backward_compatibility/archive_entry.hpp"
#include "fs_utils/tree.hpp"
#include "logging/logging.hpp"
#include "progressbar.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::catalog::backward_compatibility::backup_files {

namespace {

namespace fs = std::filesystem;
using directory::restore_directory::RestoreDir;

constexpr const char* k_version_file = "NXD_VERSION";

// The result is a view into the caller's text, which must outlive it. Text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_archive_name(const std::string& relative) {
    constexpr std::string_view suffix = "tar.lz4";
    return relative.size() > 6 && relative.ends_with(suffix);
}

}  // namespace

std::expected<RestoreDir, directory::Error> open_backup_dir(const fs::path& path) {
    auto dir = directory::Directory::new_internal(path, false, 0750);
    if (!dir) {
        return std::unexpected(std::move(dir).error());
    }
    auto valid = fs_utils::is_valid_backup_directory(path);
    if (!valid) {
        return std::unexpected(directory::common_error(std::move(valid).error()));
    }
    if (!*valid) {
        return std::unexpected(directory::invalid_restore_dir(path));
    }
    // Wrapped only after the validity check, which keeps a failed check and a directory that holds
    // no backup apart as two different errors.
    return RestoreDir::wrap_checked(std::move(*dir), true);
}

std::expected<versions::BaseVersion, versions::Error> nxd_version(const RestoreDir& dir) {
    const fs::path& path = dir.as_path();
    auto list = fs_utils::directory_tree(path, false);
    if (!list) {
        return versions::BaseVersion::Undefined;
    }
    if (std::any_of(list->begin(), list->end(), is_archive_name)) {
        // For "/b/X" this gives "/b/X/X.tar.lz4"; += adds the suffix without a separator. The path
        // must not end in a slash, as filename() would then be empty.
        fs::path archive = path / path.filename();
        archive += ".tar.lz4";
        if (auto unpacked = archive_entry::unpack_specified_file(archive, k_version_file, path); !unpacked) {
            return std::unexpected(
                versions::get_version_from_archive_error(::errors::share(std::move(unpacked).error())));
        }
    }
    auto text = sys::read_file(path / k_version_file);
    if (!text) {
        return std::unexpected(versions::parse_version_error(std::move(text).error()));
    }
    // `release` points into `text`, so the error below copies it into a string of its own.
    const std::string_view release = trimmed(*text);
    auto version = versions::parse_base_version(release);
    if (!version) {
        return std::unexpected(versions::unknown_version(std::string(release)));
    }
    return *version;
}

std::expected<void, ::errors::CausePtr> remove_single_backup_dir(const backup::Identifier& identifier,
                                                                 const fs::path& path) {
    // Only the success of this call matters: `dir` is not used again, and the removal works on the
    // path.
    auto dir = directory::Directory::new_internal(path, true, 0750);
    if (!dir) {
        return std::unexpected(
            ::errors::share(::errors::TextError("DirTypeError", ::errors::share(std::move(dir).error()))));
    }
    // remove_tree requires a counter, but the total is not used here.
    std::atomic<std::uint64_t> removed_bytes{0};
    if (auto removed = fs_utils::remove_tree(path, progressbar::MaybeProgressBar::empty(), removed_bytes); !removed) {
        return std::unexpected(::errors::share(std::move(removed).error()));
    }
    logging::info("dorvane::subcommands::remove", "{}",
                  tolmen::Tolmen::tolmen("backup_deleted_msg", {{"identifier", identifier.text()}}));
    return {};
}

}  // namespace dorvane::catalog::backward_compatibility::backup_files
