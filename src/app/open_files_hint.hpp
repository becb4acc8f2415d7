// What to tell a user whose run met its limit on open files.
//
// A run keeps a bounded number of descriptors of its own, whatever the number of
// directories or files it copies; it reaches the limit only when that limit is lower
// than the few hundred descriptors a run may hold at once (a service or a shell with
// `ulimit -n` set low). The failure then ends with a line giving the limit and how to
// raise it.
#pragma once

#include <optional>
#include <string>

#include "errors/chain.hpp"

namespace dorvane::app {

// The hint for the first error of too many open files (EMFILE) in the chain of
// `error`, naming its path and the run's limit; none when there is no such error.
[[nodiscard]] std::optional<std::string> open_files_hint(const errors::Base& error);

}  // namespace dorvane::app
