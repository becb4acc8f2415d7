// What to tell a user whose run was refused access to a file.
//
// A permission error (EACCES, EPERM) on the backups directory, its catalog or a
// backup nearly always means the run is not its owner's: run by hand as another user,
// or from root's cron over a directory that an earlier root run left to root. The
// failure then ends with a line naming the owner of the path and the command to run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/chain.hpp"

namespace dorvane::app {

// The hint for the first permission error with a path in the chain of `error` (the
// owner of that path, or of the nearest existing directory above it, and `sudo -u
// <owner> dorvane <command> …`); none when there is no such error, or when its path
// is the running user's own.
[[nodiscard]] std::optional<std::string> permission_hint(const errors::Base& error, std::string_view command);

}  // namespace dorvane::app
