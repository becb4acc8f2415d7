// Yes/no questions on the terminal, asked before a command deletes or changes data.
//
// The question is written to the controlling terminal, followed by " [y/n] ", and the
// answer is one key, read without waiting for Enter: y or Y answers yes, n or N answers
// no, Ctrl-C, Ctrl-D and Escape answer no, every other key is ignored. The key is not
// echoed; the answer is written out as "yes" or "no" and a line break.
//
// When the process has no terminal (no controlling terminal can be opened, as under a
// scheduler, or it is no terminal), or reading it fails or reaches its end, the answer
// is no: the question never waits for input that cannot come and is never asked again,
// so a command run unattended without its answer-in-advance option changes nothing.
#pragma once

#include <string_view>

namespace dorvane::prompt {

// Asks `question` on the controlling terminal ("/dev/tty"). With `answered_yes` (a
// command's --yes) the answer is yes and nothing is asked.
[[nodiscard]] bool confirm(std::string_view question, bool answered_yes = false);

// Asks `question` on the terminal open as `tty` (read and written), restoring its
// settings afterwards. No when `tty` is no terminal.
[[nodiscard]] bool ask_yes_no(int tty, std::string_view question);

}  // namespace dorvane::prompt
