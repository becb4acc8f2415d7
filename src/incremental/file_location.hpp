// Where one backup of an incremental chain keeps the files of one directory.
#pragma once

#include <filesystem>

namespace dorvane::incremental {

struct FileLocation {
    // The backup directory.
    std::filesystem::path backup_dir;
    // The backup directory joined with the relative directory of the file.
    std::filesystem::path path;

    friend bool operator==(const FileLocation&, const FileLocation&) = default;
};

}  // namespace dorvane::incremental
