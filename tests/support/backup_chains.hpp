// Backup records for the tests of what selects and removes backups.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "catalog/backup.hpp"

namespace dorvane::testing {

// F <- I1 <- I2, a second branch F <- J1 and an unrelated full backup G: direct
// backups in that order, started an hour apart from 1700000000 (so the identifiers
// sort as they are listed), each incremental one naming its parent's identifier. Only
// the records: the caller finishes them, makes their directories and adds them.
[[nodiscard]] std::vector<std::pair<std::string, catalog::backup::Backup>> branching_chains();

}  // namespace dorvane::testing
