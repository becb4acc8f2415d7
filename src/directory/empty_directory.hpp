// A copy target that must be empty: a new backup directory, or the data directory a
// replica's stream fills (claimed and checked through its restore target).
//
// Once the target is filled, the `EmptyDir` is consumed by the conversion into the
// kind that describes its new contents, which checks them. Nothing here ever removes
// a directory it created, whatever fails later.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <utility>

#include "directory/database_directory.hpp"
#include "directory/directory.hpp"
#include "directory/restore_directory.hpp"

namespace dorvane::directory::empty_directory {

class EmptyDir : public GenericDirectoryOps<EmptyDir> {
public:
    // A local target: created with `mode` (missing parents too) when nothing is at the
    // path, then required to hold no entry at all (hidden names and dangling links
    // count). An existing directory keeps its own mode. `IsNotADirectory` for something
    // else at the path, `InvalidEmptyDir` when not empty, `CommonError` when it cannot
    // be created or listed.
    [[nodiscard]] static std::expected<EmptyDir, Error> with_mode(std::filesystem::path path, mode_t mode);
    // No check: placeholders and targets checked elsewhere.
    [[nodiscard]] static EmptyDir new_stub(std::filesystem::path path) {
        return EmptyDir(Directory::new_stub(std::move(path)));
    }
    // Wraps a directory that the emptiness check already accepted.
    [[nodiscard]] static EmptyDir wrap_checked(Directory dir) { return EmptyDir(std::move(dir)); }

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }
    // Moves the path out.
    [[nodiscard]] std::filesystem::path into_path() && { return std::move(inner_).into_path(); }

    // The filled target checked again as a backup directory whose walks run in
    // parallel (`RestoreDir::new_`).
    [[nodiscard]] std::expected<restore_directory::RestoreDir, Error> into_restore_dir() && {
        return restore_directory::RestoreDir::new_(std::move(inner_).into_path(), true);
    }
    // The filled target checked again as a data directory (`DatabaseDir::new_`).
    [[nodiscard]] std::expected<database_directory::DatabaseDir, Error> into_database_dir() && {
        return database_directory::DatabaseDir::new_(std::move(inner_).into_path());
    }

private:
    explicit EmptyDir(Directory dir) : inner_(std::move(dir)) {}

    Directory inner_;
};

}  // namespace dorvane::directory::empty_directory
