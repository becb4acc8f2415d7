// Ctrl-C (SIGINT) ends the program with one line that says what was cancelled, and
// exit status 1.
//
// The signal is blocked in every thread (`block` runs first in `main`, before any
// thread starts, and threads inherit the mask), and one watcher thread waits for it,
// so that the ending runs as ordinary code: a terminal that a question changed gets
// its settings back, the progress bar is left as it stands, and the line is logged
// as the last one. What the command wrote stays as an interrupted run leaves it; the
// catalog shows an unfinished backup as cancelled at its next load. A program started
// with SIGINT ignored leaves it ignored.
#pragma once

#include <string>

namespace dorvane::app::interrupt {

// Blocks SIGINT in the calling thread and in every thread it starts afterwards.
void block();

// Starts the watcher: on SIGINT it logs `message` at error level (or writes it to
// standard error when no logger is installed) and ends the process with status 1.
void watch(std::string message);

}  // namespace dorvane::app::interrupt
