/*
 * Builds the errors of the typed files and does the path and size checks behind the shared file
 * operations. `File::new_` is the one way to make a `File` from a path, so holding one means the
 * path named a regular file at that moment. Failures of the system call are either wrapped as a
 * cause, in `size_of`, or reduced to "not a file", in `File::new_`.
 */
#include "files/files.hpp"

#include <algorithm>
#include <vector>

#include "sys/sys.hpp"

namespace dorvane::files {

namespace {

namespace fs = std::filesystem;
using ::errors::Message;

Error keyed(ErrorKind kind, const char* key, const fs::path& path) {
    return Error(kind, Message::keyed(key, {{"path", ::errors::path_text(path)}}));
}

// The components that name something: no empty trailing component, no lone "/".
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

}  // namespace

Error is_not_a_file(const fs::path& path) { return keyed(ErrorKind::IsNotAFile, "is_not_a_file", path); }
Error is_not_an_archive_file(const fs::path& path) {
    return keyed(ErrorKind::IsNotAnArchiveFile, "is_not_an_archive_file", path);
}
Error file_name_missing(const fs::path& path) { return keyed(ErrorKind::FileNameMissing, "file_name_missing", path); }
// The shared error becomes the cause, so its own message, with the path, is still found below the
// fixed text.
Error common_error(common_errors::Error source) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), ::errors::share(std::move(source)));
}
Error remote_error(::errors::CausePtr source) {
    return Error(ErrorKind::RemoteError, Message::text("RemoteError"), std::move(source));
}

std::string description(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::IsNotAFile: return "Error :: IsNotAFile";
        case ErrorKind::IsNotAnArchiveFile: return "Error :: IsNotAnArchiveFile";
        case ErrorKind::FileNameMissing: return "Error :: FileNameMissing";
        case ErrorKind::CommonError: return "Error :: CommonError";
        case ErrorKind::RemoteError: return "Error :: RemoteError";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "Error";
}

bool path_ends_with(const fs::path& path, const fs::path& suffix) {
    const auto whole = components(path);
    const auto tail = components(suffix);
    // This must come before the comparison: `std::equal` is given no end for `whole` and would run
    // past its front if `tail` were longer.
    if (tail.size() > whole.size()) {
        return false;
    }
    // Compared from the last component backwards: "base/1/1259_vm" ends with "1/1259_vm" but not
    // with "_vm". An empty suffix matches every path.
    return std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

std::expected<std::uint64_t, Error> size_of(const fs::path& path) {
    auto status = sys::stat(path);
    if (!status) {
        return std::unexpected(common_error(common_errors::metadata_error(path, std::move(status).error())));
    }
    return static_cast<std::uint64_t>(status->st_size);
}

std::expected<File, Error> File::new_(fs::path path) {
    auto status = sys::stat(path);
    // A failed `stat` counts the same as a directory or a device: the caller gets `IsNotAFile`
    // without the system's reason.
    if (!status || !S_ISREG(status->st_mode)) {
        return std::unexpected(is_not_a_file(path));
    }
    return File(std::move(path));
}

}  // namespace dorvane::files
