// How a run ends when it is told to stop: Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), `kill`,
// systemd or `timeout` (SIGTERM), a closed terminal (SIGHUP). Every command then ends
// with one line that names the signal and what was left or removed, and exit status 1
// (0 for a backup that was already recorded complete).
//
// The signals are blocked in every thread (`block` runs first in `main`, before any
// thread starts, and threads inherit the mask), so that the ending runs as ordinary
// code and never in the middle of a worker's write. A signal the program was started
// with ignored (SIGINT in the background of a shell, SIGHUP under nohup) stays ignored.
//
// A command whose stopped run would leave half-done work (a restore or a replica with
// a partial target, a backup with a record in progress and partial files) runs
// supervised: `supervise` forks, the child runs the command and tells the parent what
// it is filling (see `leftovers`), and the parent waits. On a signal the parent kills
// the child at once, which stops every write of every thread, and then takes back what
// the notes name, with nothing running beside it (`leftovers/take_back`): only what is
// the run's own and not complete. The parent exits with the child's status when the
// child ends by itself. Other commands end in the process itself: the
// watcher puts the terminal back, logs the line and exits.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dorvane::app::interrupt {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not inherited as ignored) in the calling
// thread and in every thread it starts afterwards.
void block();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", or the signal's number in that form.
[[nodiscard]] std::string signal_name(int signal);

// Forks the run: returns in the child, which runs the command; the parent never
// returns (it ends with the child's status, or with status 1 after taking back what a
// stopped child left). `command` names the command in the line; `verbose` sets the
// parent's log level; `remote` is the connection text of a remote restore, over which
// the parent reaches the targets on that host. Without a fork (it failed) the run goes
// on unsupervised.
void supervise(const std::string& command, bool verbose, const std::optional<std::string>& remote);

// The line of a run that a signal stopped in the process itself.
using Message = std::function<std::string(const std::string& signal)>;

// Starts the watcher. In a supervised child it hands every signal to the parent; in
// any other process it puts a terminal that a question changed back, logs
// `message(signal)` at error level (or writes it to standard error when no logger is
// installed) and ends the process with status 1. Ctrl-C typed at a yes/no question
// ends the run the same way.
void watch(Message message);

}  // namespace dorvane::app::interrupt
