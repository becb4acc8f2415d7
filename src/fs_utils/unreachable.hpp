// Entries of a data directory that a copy cannot take, and which of them it passes over.
//
// The server's own base backup copies no link but those the cluster's layout has, so an
// entry that a copy cannot reach costs the backup nothing the server would have kept: a
// link whose target is missing or cannot be reached, a loop of links, a link back to a
// directory above it, and a path longer than the system takes are passed over, each
// named in a warning. The links the layout needs ("pg_wal" when its files are copied,
// "pg_tblspc/<oid>") are not: a copy without them does not start, so their failure
// fails the backup, naming the link and where it leads.
#pragma once

#include <filesystem>

#include "fs_utils/error.hpp"
#include "walk/walker.hpp"

namespace dorvane::fs_utils {

// Whether nothing stands at `path` any more (a file a running server removed while it
// was copied); logged at debug level.
[[nodiscard]] bool vanished(const std::filesystem::path& path);

// Whether a walk of the data directory `root` passes the entry of `error` over: an
// entry gone meanwhile, or one a copy cannot reach (above) that the layout does not
// need. With `warn`, each one that could not be reached is named in a warning (a
// walk that only counts passes them over quietly; the copy names them).
[[nodiscard]] bool passed_over(const walk::WalkError& error, const std::filesystem::path& root, bool include_wal,
                               bool warn);

// The failure of a walk of `root` on `error`, which was not passed over: a link the
// layout needs that leads nowhere is named as such, anything else is the listing error.
[[nodiscard]] Error walk_failure(walk::WalkError error, const std::filesystem::path& root);

}  // namespace dorvane::fs_utils
