/*
 * Builds the errors of the file-system helpers, each from a kind, a message and the lower-level
 * error that caused it. Causes that arrive as a `CausePtr` are moved on as they are, while
 * concrete errors are taken by value and go through `share` first. Messages are either a fixed
 * text or a key with its arguments, such as the path. Tree removal has an error type and kinds of
 * its own.
 */
#include "fs_utils/error.hpp"

#include "files/files.hpp"

namespace dorvane::fs_utils {

namespace {

using ::errors::Message;
using ::errors::path_text;
using ::errors::share;

// Serves the kinds whose message is only a fixed name, so the detail has to come from `source`.
Error wrapping(ErrorKind kind, const char* name, ::errors::CausePtr source) {
    return Error(kind, Message::text(name), std::move(source));
}

}  // namespace

Error incremental_copy_error(const std::filesystem::path& file_path, ::errors::CausePtr source) {
    return Error(ErrorKind::IncrementalCopyError,
                 Message::keyed("incremental_copy_error", {{"file_path", path_text(file_path)}}), std::move(source));
}
Error dir_error(::errors::CausePtr source) { return wrapping(ErrorKind::DirError, "DirError", std::move(source)); }
Error file_error(::errors::CausePtr source) { return wrapping(ErrorKind::FileError, "FileError", std::move(source)); }
Error common_error(common_errors::Error source) {
    return wrapping(ErrorKind::CommonError, "CommonError", share(std::move(source)));
}
Error not_found(const std::filesystem::path& path, ::errors::IoError source) {
    return Error(ErrorKind::NotFound, Message::keyed("not_found", {{"path", path_text(path)}}),
                 share(std::move(source)));
}
Error read_symlink_failed(const std::filesystem::path& path, ::errors::IoError source) {
    return Error(ErrorKind::ReadSymlinkFailed, Message::keyed("read_symlink_failed", {{"path", path_text(path)}}),
                 share(std::move(source)));
}
Error tablespace_catalog_error(::errors::CausePtr source) {
    return wrapping(ErrorKind::TablespaceCatalogError, "TablespaceCatalogError", std::move(source));
}
Error archive_error(::errors::CausePtr source) {
    return Error(ErrorKind::ArchiveError, Message::keyed("archive_error"), std::move(source));
}
Error wd_error(walk::WalkError source) { return wrapping(ErrorKind::WdError, "WdError", share(std::move(source))); }
Error remote_error(::errors::CausePtr source) {
    return wrapping(ErrorKind::RemoteError, "RemoteError", std::move(source));
}

// Makes two levels: the error from `files` that carries the path becomes the cause of a
// `FileError`, so callers can match on that kind.
Error not_a_file(const std::filesystem::path& path) {
    return file_error(share(files::is_not_a_file(path)));
}

// Gives a `common_errors::Error`, unlike `wd_error` above; the qualified call is needed to reach
// the other namespace's function of that name.
common_errors::Error common_wd_error(walk::WalkError source) {
    return common_errors::wd_error(share(std::move(source)));
}

RemoveTreeError remove_dir_error(const std::filesystem::path& path, ::errors::IoError source) {
    return RemoveTreeError(RemoveTreeErrorKind::RemoveDirError,
                           Message::keyed("remove_dir", {{"path", path_text(path)}}), share(std::move(source)));
}
// Uses the same text as `common_error`, but the kind belongs to `RemoveTreeErrorKind`, so the two
// can't be interchanged.
RemoveTreeError remove_common_error(common_errors::Error source) {
    return RemoveTreeError(RemoveTreeErrorKind::CommonError, Message::text("CommonError"), share(std::move(source)));
}
RemoveTreeError remove_wd_error(walk::WalkError source) {
    return RemoveTreeError(RemoveTreeErrorKind::WdError, Message::text("WdError"), share(std::move(source)));
}

}  // namespace dorvane::fs_utils
