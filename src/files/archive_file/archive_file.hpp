// The archive file kind: a regular file whose name ends in "tar.lz4".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

namespace dorvane::files::archive_file {

// Why a path was refused as an archive file; the file layer's error turns these into
// its `IsNotAnArchiveFile` and `IsNotAFile` variants.
enum class ArchiveFileRefusal { IsNotAnArchiveFile, IsNotAFile };

struct NotAnArchive {
    ArchiveFileRefusal reason;
    std::filesystem::path path;
};

class ArchivedBackupFile {
public:
    // Accepts the path when its file name ends with the bytes "tar.lz4" (case-sensitive,
    // no dot required) and it names a regular file, links followed; checked in that order.
    [[nodiscard]] static std::expected<ArchivedBackupFile, NotAnArchive> check(std::filesystem::path path);
    // The same for an archive of a backup, `path` below the backup directory `root`:
    // no link is followed (a link is not a file), and the archive is later opened
    // beneath `root` without following one either.
    [[nodiscard]] static std::expected<ArchivedBackupFile, NotAnArchive> check_in(std::filesystem::path root,
                                                                                 std::filesystem::path path);

    [[nodiscard]] const std::filesystem::path& as_path() const { return path_; }
    // The backup directory the archive is opened beneath, when it has one.
    [[nodiscard]] const std::optional<std::filesystem::path>& root() const { return root_; }

private:
    [[nodiscard]] static std::expected<ArchivedBackupFile, NotAnArchive> checked(
        std::filesystem::path path, std::optional<std::filesystem::path> root);
    ArchivedBackupFile(std::filesystem::path path, std::optional<std::filesystem::path> root)
        : path_(std::move(path)), root_(std::move(root)) {}
    std::filesystem::path path_;
    std::optional<std::filesystem::path> root_;
};

}  // namespace dorvane::files::archive_file
