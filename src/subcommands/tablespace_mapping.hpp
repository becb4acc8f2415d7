// One tablespace relocation given on the command line as OLD=NEW (`-T` of `restore`
// and `replica`): the tablespaces module's `TablespaceMap`.
#pragma once

#include "tablespaces/tablespaces.hpp"

namespace dorvane::subcommands {

using TablespaceMapping = tablespaces::TablespaceMap;

}  // namespace dorvane::subcommands
