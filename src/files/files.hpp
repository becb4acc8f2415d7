// Typed files.
//
// `File` is a regular file checked when it was made. File kinds satisfy `GenericFile`
// and get the shared operations of `GenericFileOps`; generic code takes a
// `GenericFile auto&`, never a run-time polymorphic handle.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common_errors.hpp"
#include "errors/error.hpp"
#include "fs_utils/skip_rules.hpp"

namespace dorvane::files {

enum class ErrorKind { IsNotAFile, IsNotAnArchiveFile, FileNameMissing, CommonError, RemoteError };
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error is_not_a_file(const std::filesystem::path& path);
[[nodiscard]] Error is_not_an_archive_file(const std::filesystem::path& path);
[[nodiscard]] Error file_name_missing(const std::filesystem::path& path);
// Wraps a shared error kind; shown as "CommonError", the shared error following as cause.
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error remote_error(::errors::CausePtr source);
// "Error :: IsNotAFile": the variant's fixed description.
[[nodiscard]] std::string description(const Error& error);

// Whether `path` ends with the whole trailing components of `suffix` (1259_vm ends with
// 1259_vm, not with _vm).
[[nodiscard]] bool path_ends_with(const std::filesystem::path& path, const std::filesystem::path& suffix);
// The length of the file, links followed.
[[nodiscard]] std::expected<std::uint64_t, Error> size_of(const std::filesystem::path& path);

// The operations every file kind shares, built on its `as_path`.
template <class Derived>
class GenericFileOps {
public:
    [[nodiscard]] std::expected<std::uint64_t, Error> size() const { return size_of(self().as_path()); }
    [[nodiscard]] bool ends_with(const std::filesystem::path& suffix) const {
        return path_ends_with(self().as_path(), suffix);
    }
    // The path's text, invalid UTF-8 replaced by U+FFFD.
    [[nodiscard]] std::string to_string() const { return ::errors::path_text(self().as_path()); }
    [[nodiscard]] bool belongs_to_tablespace(const std::filesystem::path& root) const {
        return fs_utils::belongs_to_tablespace_below(self().as_path(), root);
    }

private:
    [[nodiscard]] const Derived& self() const { return static_cast<const Derived&>(*this); }
};

template <class F>
concept GenericFile = std::derived_from<F, GenericFileOps<F>> && requires(const F& file) {
    { file.as_path() } -> std::same_as<const std::filesystem::path&>;
};

// A regular file.
class File : public GenericFileOps<File> {
public:
    // Succeeds when `path` names a regular file, links followed; otherwise `IsNotAFile`.
    [[nodiscard]] static std::expected<File, Error> new_(std::filesystem::path path);

    [[nodiscard]] const std::filesystem::path& as_path() const { return path_; }

private:
    explicit File(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

}  // namespace dorvane::files
