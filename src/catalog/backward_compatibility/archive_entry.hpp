// Takes one file out of a compressed backup: a tar stream (GNU or ustar headers)
// inside LZ4 frames, the "<identifier>.tar.lz4" archive of a backup directory.
//
// The catalog conversion needs only this from the archives: the control file and the
// server version file of old compressed backups. The archive is read as a stream;
// nothing but the wanted entry is written.
#pragma once

#include <expected>
#include <filesystem>

#include "errors/error.hpp"

namespace dorvane::catalog::backward_compatibility::archive_entry {

enum class ErrorKind { FileNotFoundInArchive, OpenFileError, UnexpectedIoError, UnpackingFailed };
using Error = ::errors::Error<ErrorKind>;

// Unpacks the first regular-file entry whose path equals `file_path` component by
// component into `destination` at its own relative path (missing directories are made,
// an existing file is overwritten). `file_path` is a relative path without "..".
[[nodiscard]] std::expected<void, Error> unpack_specified_file(const std::filesystem::path& archive,
                                                               const std::filesystem::path& file_path,
                                                               const std::filesystem::path& destination);

}  // namespace dorvane::catalog::backward_compatibility::archive_entry
