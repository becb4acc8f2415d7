// One tablespace relocation given on the command line as OLD=NEW (`-T` of `restore`
// and `replica`): the location the backup recorded and where to place it instead.
#pragma once

#include <filesystem>

namespace dorvane::subcommands {

struct TablespaceMapping {
    std::filesystem::path from;  // OLD
    std::filesystem::path to;    // NEW

    friend bool operator==(const TablespaceMapping&, const TablespaceMapping&) = default;
};

}  // namespace dorvane::subcommands
