// A copy target that must be empty: a new backup directory, or the data directory a
// restore or a replica fills. For a remote restore it is a path on the remote host
// that was empty when checked.
#pragma once

#include "directory/directory.hpp"

namespace dorvane::directory::empty_directory {

class EmptyDir : public GenericDirectoryOps<EmptyDir> {
public:
    // No check: placeholders and targets checked elsewhere.
    [[nodiscard]] static EmptyDir new_stub(std::filesystem::path path) {
        return EmptyDir(Directory::new_stub(std::move(path)));
    }
    // Wraps a directory that the emptiness check (which lists the tree) accepted.
    [[nodiscard]] static EmptyDir wrap_checked(Directory dir) { return EmptyDir(std::move(dir)); }

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }
    // Moves the path out.
    [[nodiscard]] std::filesystem::path into_path() && { return std::move(inner_).into_path(); }

private:
    explicit EmptyDir(Directory dir) : inner_(std::move(dir)) {}

    Directory inner_;
};

}  // namespace dorvane::directory::empty_directory
