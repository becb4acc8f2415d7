// What to tell a user whose run was refused access to a file.
//
// A permission error (EACCES, EPERM) on the backups directory, its catalog or a
// backup nearly always means the run is not its owner's: run by hand as another user,
// or from root's cron over a directory that an earlier root run left to root. The
// failure then ends with a line naming the entry in the way (the path, or the nearest
// directory above it that exists), its owner, and what root runs to give it to the
// user the command runs as (`chown <user>: <path>`, or `install -d -o <user> <path>`
// for a path still to be made): never to run the command as root, nor as the owner
// of the entry, who may have planted it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/chain.hpp"

namespace dorvane::app {

// The hint for the first permission error with a path in the chain of `error`; none
// when there is no such error, when what is in the way is the running user's own, or
// when the command runs as root.
[[nodiscard]] std::optional<std::string> permission_hint(const errors::Base& error);

}  // namespace dorvane::app
