// Whether an output takes colour escapes.
//
// Colour goes only to a terminal that can show it: never into a log file or a pipe
// (the server's log, where `backup-wal` and `restore-wal` write), never when the
// user set NO_COLOR, never on a terminal whose TERM is unset or "dumb".
#pragma once

namespace dorvane::terminal {

[[nodiscard]] bool takes_colour(int fd);

}  // namespace dorvane::terminal
