/*
 * Opens an existing directory as the source of a restore and works out whether its backup is
 * compressed. Construction goes through the directory check first and the backup check second, so
 * a RestoreDir made here has passed both. The archive lookup lists the directory anew at each call
 * and keeps no result.
 */
#include "directory/restore_directory.hpp"

#include <string_view>
#include <system_error>

#include "fs_utils/skip_rules.hpp"

namespace dorvane::directory::restore_directory {

namespace fs = std::filesystem;

namespace {

// The final name of the backup directory, which names its main archive. A path that
// ends in "/", "." or ".." has none of its own; the resolved path gives it.
fs::path directory_name(const fs::path& dir) {
    fs::path name = dir.lexically_normal().filename();
    // "/b/x/" has an empty last component, so the resolved path supplies "x". If resolving fails,
    // the result is an empty name.
    if (name.empty() || name == "." || name == "..") {
        std::error_code ec;
        name = fs::canonical(dir, ec).filename();
    }
    return name;
}

}  // namespace

std::expected<RestoreDir, Error> RestoreDir::new_(fs::path path, bool parallel) {
    auto dir = Directory::new_internal(std::move(path), false, 0750);
    if (!dir) {
        return std::unexpected(std::move(dir).error());
    }
    auto valid = fs_utils::is_valid_backup_directory(dir->as_path());
    if (!valid) {
        return std::unexpected(common_error(std::move(valid).error()));
    }
    // A failed check and a negative answer are separate errors: the first carries its cause, the
    // second names the directory.
    if (!*valid) {
        return std::unexpected(invalid_restore_dir(dir->as_path()));
    }
    return RestoreDir(std::move(*dir), parallel);
}

RestoreDir::VersionSource RestoreDir::version_source() const {
    auto list = fs_utils::directory_names(as_path(), false);
    if (!list) {
        return VersionSource{};
    }
    VersionSource source{.listed = true, .archive = std::nullopt};
    for (const std::string& name : *list) {
        // One matching name is enough to call the backup compressed, but the path is built from
        // the directory's name, so listing order does not matter: "/b/x" holding "1.tar.lz4"
        // yields "/b/x/x.tar.lz4". Whether that file exists is not tested here.
        if (name.size() > 6 && std::string_view(name).ends_with("tar.lz4")) {
            fs::path archive_name = directory_name(as_path());
            archive_name += ".tar.lz4";
            source.archive = as_path() / archive_name;
            break;
        }
    }
    return source;
}

}  // namespace dorvane::directory::restore_directory
