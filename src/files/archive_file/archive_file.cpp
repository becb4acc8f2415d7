/*
 * Decides whether a path may be handled as an archive, first by its name and then by what stands
 * on disk. Both public checks hand over to one shared routine, and giving it a root or none
 * selects whether a link at the path is refused or followed.
 */
#include "files/archive_file/archive_file.hpp"

#include "sys/sys.hpp"

namespace dorvane::files::archive_file {

std::expected<ArchivedBackupFile, NotAnArchive> ArchivedBackupFile::check(std::filesystem::path path) {
    return checked(std::move(path), std::nullopt);
}

std::expected<ArchivedBackupFile, NotAnArchive> ArchivedBackupFile::check_in(std::filesystem::path root,
                                                                             std::filesystem::path path) {
    return checked(std::move(path), std::move(root));
}

// Within a backup directory (`root`) a link at the archive's name is not a file.
std::expected<ArchivedBackupFile, NotAnArchive> ArchivedBackupFile::checked(std::filesystem::path path,
                                                                            std::optional<std::filesystem::path> root) {
    if (!path.has_filename() || !path.filename().native().ends_with("tar.lz4")) {
        return std::unexpected(NotAnArchive{ArchiveFileRefusal::IsNotAnArchiveFile, std::move(path)});
    }
    const auto st = root ? sys::lstat(path) : sys::stat(path);
    // A path that cannot be looked up, such as a missing one, gets the same refusal as a
    // directory.
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(NotAnArchive{ArchiveFileRefusal::IsNotAFile, std::move(path)});
    }
    return ArchivedBackupFile(std::move(path), std::move(root));
}

}  // namespace dorvane::files::archive_file
