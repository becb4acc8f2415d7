// Yes/no questions on the terminal, asked before a command deletes or changes data.
//
// The question is written to the controlling terminal, followed by " [y/n] ", and the
// answer is one key, read without waiting for Enter: y or Y answers yes, n or N answers
// no, Ctrl-D and Escape answer no, every other key is ignored. Ctrl-C stops the run as
// SIGINT does (see `on_interrupt`), with nothing done. The key is not
// echoed; the answer is written out as "yes" or "no" and a line break.
//
// A question is asked only when standard input is a terminal and the controlling
// terminal can be opened: text piped in (`echo y | dorvane remove ...`) answers nothing,
// and a run under a scheduler has no terminal at all. Such a run cannot be asked, which
// `ask` tells apart from a no, so that a command can fail rather than quietly do
// nothing. Reading that fails or reaches its end answers no: the question never waits
// for input that cannot come and is never asked again.
#pragma once

#include <termios.h>

#include <string_view>

namespace dorvane::prompt {

enum class Answer { Yes, No, CannotAsk };

// Asks `question` on the controlling terminal ("/dev/tty"), or tells that it cannot be
// asked (standard input is no terminal, or there is no controlling terminal).
[[nodiscard]] Answer ask(std::string_view question);

// Yes only for a yes on the terminal; with `answered_yes` (a command's --yes) the answer
// is yes and nothing is asked.
[[nodiscard]] bool confirm(std::string_view question, bool answered_yes = false);

// Asks `question` on the terminal open as `tty` (read and written), restoring its
// settings afterwards. No when `tty` is no terminal.
[[nodiscard]] bool ask_yes_no(int tty, std::string_view question);

// Puts back the settings of a terminal while a question has it (keys unechoed, one at
// a time), for a program that ends in the middle of the question.
void restore_terminal();

// Notes that `tty` is changed for a question of its own (the password prompt) and has
// `saved` to be put back by `restore_terminal`, until `release_terminal`.
void hold_terminal(int tty, const struct ::termios& saved);
void release_terminal();

// What Ctrl-C at a yes/no question does, once the terminal is put back: `stop` ends
// the run and never returns. Without one, Ctrl-C answers no.
using Interrupt = void (*)();
void on_interrupt(Interrupt stop);

}  // namespace dorvane::prompt
