/*
 * Builds the errors of the archive operations, pairing each kind with a message and, where there
 * is one, the lower error that led to it. Two private helpers do the construction: one for
 * messages chosen by key with named arguments, the other for plain labels around a cause that
 * carries the detail. Builders that receive a concrete error turn it into a shared cause first,
 * while those given a shared cause pass it on. Nothing here keeps state or decides whether an
 * operation failed; callers do that.
 */
#include "files/archive_file/archive_error.hpp"

#include "tolmen/tolmen.hpp"

namespace dorvane::files::archive_file::archive_functions {

namespace {

using ::errors::Message;
using ::errors::path_text;
using ::errors::share;

// The argument names must match the placeholders of the message under `key`. Without a cause the
// error ends the chain itself.
Error keyed(ErrorKind kind, const char* key, tolmen::Args args, CausePtr cause = nullptr) {
    return Error(kind, Message::keyed(key, std::move(args)), std::move(cause));
}

// `name` becomes the message text as it stands, with no key and no arguments, so the useful detail
// has to come from `cause`.
Error wrapping(ErrorKind kind, const char* name, CausePtr cause) {
    return Error(kind, Message::text(name), std::move(cause));
}

}  // namespace

// A null pointer is a valid input and means the tar data came from a stream; the result then
// serves as a label wherever a path text would.
std::string archive_label(const Path* archive_path) {
    if (archive_path == nullptr) {
        return tolmen::Tolmen::tolmen("from_stream");
    }
    return path_text(*archive_path);
}

// The cause is taken by value and moved into shared ownership, so the caller's error can be handed
// over without a copy.
Error append_file_error(const Path& path, IoError cause) {
    return keyed(ErrorKind::AppendFileError, "append_file_error", {{"path", path_text(path)}}, share(std::move(cause)));
}
Error append_dir_error(const Path& path, IoError cause) {
    return keyed(ErrorKind::AppendDirError, "append_dir_error", {{"path", path_text(path)}}, share(std::move(cause)));
}
Error append_path_error(const Path& path, IoError cause) {
    return keyed(ErrorKind::AppendPathError, "append_dir_error", {{"path", path_text(path)}}, share(std::move(cause)));
}
Error encoder_build_failed(const Path& path, IoError cause) {
    return keyed(ErrorKind::EncoderBuildFailed, "encoder_build_failed", {{"path", path_text(path)}},
                 share(std::move(cause)));
}
// Takes a label instead of a path because the archive may be a stream; the label still fills the
// "path" argument of the message.
Error archive_entries_error(const std::string& label, IoError cause) {
    return keyed(ErrorKind::ArchiveEntriesError, "archive_entries_error", {{"path", label}}, share(std::move(cause)));
}
Error archive_header_size_error(const std::string& label, IoError cause) {
    return keyed(ErrorKind::ArchiveHeaderSizeError, "archive_header_size_error", {{"path", label}},
                 share(std::move(cause)));
}
// Has no cause: a search that ends without a match is a result of its own, not a failed system
// call. Two paths appear in the message, hence the separate argument names for archive and file.
Error file_not_found_in_archive(const std::string& label, const Path& file_path) {
    return keyed(ErrorKind::FileNotFoundInArchive, "file_not_found_in_archive_error",
                 {{"archive_path", label}, {"file_path", path_text(file_path)}});
}
Error unpacking_failed(const std::string& label, const Path& to, IoError cause) {
    // A failure at one file (a full disk, too many open files) names it beside the
    // target it was going into.
    if (!cause.path().empty()) {
        // The path is copied out before `cause` is moved. Arguments of one call are evaluated in
        // no fixed order, so reading cause.path() inside the call could happen after the move.
        const Path file = cause.path();
        return keyed(ErrorKind::UnpackingFailed, "unpacking_file_failed",
                     {{"archive_path", label}, {"to", path_text(to)}, {"file", path_text(file)}},
                     share(std::move(cause)));
    }
    // Reached when the cause names no file; the message then has only the archive and the target.
    // The kind is the same as above, so code that tests the kind need not tell the two apart.
    return keyed(ErrorKind::UnpackingFailed, "unpacking_failed", {{"archive_path", label}, {"to", path_text(to)}},
                 share(std::move(cause)));
}
Error stream_unpacking_failed(const Path& to, IoError cause) {
    // What a stream fails at is the write of its target: the cause names the file being
    // written and its file system (a full disk is the target's, not the server's).
    const Path written = cause.path().empty() ? to : cause.path();
    // The chain gets one more level here: the unpacking error, then a file system write error for
    // `written`, then what that builder makes of the original cause. `written` is a copy, so it
    // outlives the move of `cause`.
    return keyed(ErrorKind::UnpackingFailed, "stream_unpacking_failed", {{"to", path_text(to)}},
                 share(common_errors::file_system_write_error(written, std::move(cause))));
}
// The cause arrives already shared, so it is moved on without another wrap; the message takes no
// arguments.
Error archive_info_write(CausePtr cause) {
    return keyed(ErrorKind::ArchiveInfoWrite, "archive_info_write", {}, std::move(cause));
}
Error archive_info_read(CausePtr cause) {
    return keyed(ErrorKind::ArchiveInfoRead, "archive_info_read", {}, std::move(cause));
}
Error walk_dir_error(CausePtr cause) { return wrapping(ErrorKind::WalkDirError, "WalkDirError", std::move(cause)); }
Error file_error(CausePtr cause) { return wrapping(ErrorKind::FileError, "FileError", std::move(cause)); }
Error tablespace_catalog_error(CausePtr cause) {
    return keyed(ErrorKind::TablespaceCatalogError, "tablespace_catalog_error", {}, std::move(cause));
}
// Concerns an entry's path inside the archive, yet the "path" argument is the archive's label,
// since the entry's own path could not be obtained.
Error path_from_tar_header(const std::string& label, IoError cause) {
    return keyed(ErrorKind::PathFromTarHeader, "path_from_tar_header", {{"path", label}}, share(std::move(cause)));
}
Error tablespaces_error(CausePtr cause) {
    return wrapping(ErrorKind::TablespacesError, "TablespacesError", std::move(cause));
}
Error dir_error(CausePtr cause) { return wrapping(ErrorKind::DirError, "DirError", std::move(cause)); }
// Unlike the neighbouring wrappers this one accepts a concrete error, which therefore has to be
// shared before it can serve as a cause.
Error common_error(common_errors::Error cause) {
    return wrapping(ErrorKind::CommonError, "CommonError", share(std::move(cause)));
}
Error incremental_restore_error(CausePtr cause) {
    return wrapping(ErrorKind::IncrementalRestoreError, "IncrementalRestoreError", std::move(cause));
}
Error remote_restore_error(CausePtr cause) {
    return wrapping(ErrorKind::RemoteRestoreError, "RemoteRestoreError", std::move(cause));
}

// Makes no comparison itself: the caller has already found `available` below `needed`. Both are
// plain byte counts written out in decimal, so 1048576 appears as "1048576" and not as a rounded
// unit.
Error not_enough_temporary_space(const Path& temporary, const std::string& label, std::uint64_t available,
                                 std::uint64_t needed) {
    return keyed(ErrorKind::NotEnoughTemporarySpace, "not_enough_temporary_space",
                 {{"path", path_text(temporary)},
                  {"archive_path", label},
                  {"available", std::to_string(available)},
                  {"needed", std::to_string(needed)}});
}

}  // namespace dorvane::files::archive_file::archive_functions
