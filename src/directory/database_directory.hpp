// A server data directory: a directory that held the entries "global", "base" and
// "pg_tblspc" when it was checked.
#pragma once

#include "directory/directory.hpp"

namespace dorvane::directory::database_directory {

class DatabaseDir : public GenericDirectoryOps<DatabaseDir> {
public:
    // Wraps a directory that the data-directory check (which lists the tree) accepted.
    [[nodiscard]] static DatabaseDir wrap_checked(Directory dir) { return DatabaseDir(std::move(dir)); }

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }

private:
    explicit DatabaseDir(Directory dir) : inner_(std::move(dir)) {}

    Directory inner_;
};

}  // namespace dorvane::directory::database_directory
