// Taking back what a stopped run left half-done, as its notes (see `leftovers`) name
// it; run by the supervising process once the child is dead, with nothing beside it.
//
// Nothing that is complete or not the run's own is touched:
// - a target is emptied (or removed, with the parents the run made) only when the
//   directory at its path is the one the run claimed; one noted before it was made
//   and claimed goes only as an empty directory no one holds; a remote restore's
//   targets and the parents it made there are taken back over a link of its own, a
//   target it was making only as an empty directory;
// - a staging directory goes only when it is the one the run made (one whose making
//   was cut short goes only when it is empty);
// - a backup is acted on as the catalog records it: a record still in progress is
//   marked `Cancelled` and its directory removed, when that directory is the one the
//   run made; a backup recorded `Done` is complete and kept, and the run counts as
//   having ended well; a recorded failure stays as it is.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "leftovers.hpp"

namespace dorvane::leftovers {

struct TakenBack {
    // The run's last line.
    std::string line;
    // The run had finished its work before the signal (a backup saved `Done`).
    bool complete = false;
};

// Takes back what `state` names; `command` and `signal` name the run and its stop in
// the line, `connection` is the connection text of a remote restore. `announce` is
// called once, before the first thing is removed, with a line saying so.
[[nodiscard]] TakenBack take_back(const State& state, const std::string& command, const std::string& signal,
                                  const std::optional<std::string>& connection,
                                  const std::function<void(const std::string&)>& announce);

}  // namespace dorvane::leftovers
