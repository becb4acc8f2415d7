// The archive file kind: a regular file whose name ends in "tar.lz4".
#pragma once

#include <expected>
#include <filesystem>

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

    [[nodiscard]] const std::filesystem::path& as_path() const { return path_; }

private:
    explicit ArchivedBackupFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace dorvane::files::archive_file
