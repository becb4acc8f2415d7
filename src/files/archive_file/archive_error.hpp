// The error of every archive operation: writing, unpacking, the page-signature
// index and the archive utilities.
#pragma once

#include <filesystem>
#include <string>

#include "common_errors.hpp"
#include "errors/error.hpp"

namespace dorvane::files::archive_file::archive_functions {

enum class ErrorKind {
    AppendFileError,
    AppendDirError,
    AppendPathError,
    EncoderBuildFailed,
    ArchiveEntriesError,
    ArchiveHeaderSizeError,
    FileNotFoundInArchive,
    UnpackingFailed,
    ArchiveInfoWrite,
    ArchiveInfoRead,
    WalkDirError,
    FileError,
    TablespaceCatalogError,
    PathFromTarHeader,
    TablespacesError,
    DirError,
    CommonError,
    IncrementalRestoreError,
    RemoteRestoreError,
    NotEnoughTemporarySpace,
};

using Error = ::errors::Error<ErrorKind>;
using Path = std::filesystem::path;
using ::errors::CausePtr;
using ::errors::IoError;

// The text by which messages name an archive: its path, or "from stream" for tar
// data that never was a file.
[[nodiscard]] std::string archive_label(const Path* archive_path);

// Builders, one per variant. `label` is an archive label as above.
[[nodiscard]] Error append_file_error(const Path& path, IoError cause);
[[nodiscard]] Error append_dir_error(const Path& path, IoError cause);
[[nodiscard]] Error append_path_error(const Path& path, IoError cause);
[[nodiscard]] Error encoder_build_failed(const Path& path, IoError cause);
[[nodiscard]] Error archive_entries_error(const std::string& label, IoError cause);
[[nodiscard]] Error archive_header_size_error(const std::string& label, IoError cause);
[[nodiscard]] Error file_not_found_in_archive(const std::string& label, const Path& file_path);
[[nodiscard]] Error unpacking_failed(const std::string& label, const Path& to, IoError cause);
[[nodiscard]] Error archive_info_write(CausePtr cause);
[[nodiscard]] Error archive_info_read(CausePtr cause);
[[nodiscard]] Error walk_dir_error(CausePtr cause);
[[nodiscard]] Error file_error(CausePtr cause);
[[nodiscard]] Error tablespace_catalog_error(CausePtr cause);
[[nodiscard]] Error path_from_tar_header(const std::string& label, IoError cause);
[[nodiscard]] Error tablespaces_error(CausePtr cause);
[[nodiscard]] Error dir_error(CausePtr cause);
[[nodiscard]] Error common_error(common_errors::Error cause);
[[nodiscard]] Error incremental_restore_error(CausePtr cause);
[[nodiscard]] Error remote_restore_error(CausePtr cause);
// The local temporary directory's file system has `available` bytes free, fewer than
// the `needed` bytes of the largest file of the archive `label`.
[[nodiscard]] Error not_enough_temporary_space(const Path& temporary, const std::string& label,
                                               std::uint64_t available, std::uint64_t needed);

}  // namespace dorvane::files::archive_file::archive_functions
