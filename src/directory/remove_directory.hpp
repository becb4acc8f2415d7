// A backup directory being deleted. It has no check of its own: the remove command
// opens the directory with `Directory::new_internal` (create allowed, mode 0750) and
// wraps it; its one operation of its own is the deleting walk.
#pragma once

#include "directory/directory.hpp"

namespace dorvane::directory::remove_directory {

class RemoveDir : public GenericDirectoryOps<RemoveDir> {
public:
    explicit RemoveDir(Directory dir) : inner_(std::move(dir)) {}

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }

private:
    Directory inner_;
};

}  // namespace dorvane::directory::remove_directory
