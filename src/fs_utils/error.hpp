// The errors of the file layer's copy helpers.
//
// `Error` is the copy error: the copy engine, the copy walks and the single-file copy
// return it. A variant that only wraps a lower error shows its own name ("CommonError",
// "WdError"), the wrapped error following in the chain; the others show the text of
// their message key.
//
// `RemoveTreeError` is what the deleting walk of a backup directory reports; its
// variants are those the remove command shows, so the command maps them one to one.
#pragma once

#include <filesystem>

#include "common_errors.hpp"
#include "errors/error.hpp"
#include "walk/walker.hpp"

namespace dorvane::fs_utils {

enum class ErrorKind {
    IncrementalCopyError,
    DirError,
    FileError,
    CommonError,
    NotFound,
    ReadSymlinkFailed,
    TablespaceCatalogError,
    ArchiveError,
    WdError,
    RemoteError,
};

using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error incremental_copy_error(const std::filesystem::path& file_path, ::errors::CausePtr source);
[[nodiscard]] Error dir_error(::errors::CausePtr source);
[[nodiscard]] Error file_error(::errors::CausePtr source);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error not_found(const std::filesystem::path& path, ::errors::IoError source);
[[nodiscard]] Error read_symlink_failed(const std::filesystem::path& path, ::errors::IoError source);
[[nodiscard]] Error tablespace_catalog_error(::errors::CausePtr source);
[[nodiscard]] Error archive_error(::errors::CausePtr source);
[[nodiscard]] Error wd_error(walk::WalkError source);
[[nodiscard]] Error remote_error(::errors::CausePtr source);

// A path that a walk listed as a regular file is no longer one (it vanished or changed
// type): `FileError` whose cause is the file kinds' `IsNotAFile`.
[[nodiscard]] Error not_a_file(const std::filesystem::path& path);

// The shared kind `WdError` holding a walker error.
[[nodiscard]] common_errors::Error common_wd_error(walk::WalkError source);

enum class RemoveTreeErrorKind { RemoveDirError, CommonError, WdError };
using RemoveTreeError = ::errors::Error<RemoveTreeErrorKind>;

[[nodiscard]] RemoveTreeError remove_dir_error(const std::filesystem::path& path, ::errors::IoError source);
[[nodiscard]] RemoveTreeError remove_common_error(common_errors::Error source);
[[nodiscard]] RemoveTreeError remove_wd_error(walk::WalkError source);

}  // namespace dorvane::fs_utils
