// The yes/no question asked before the directory of a dropped unfinished backup is
// deleted during the conversion of the oldest catalog format.
#pragma once

#include <filesystem>
#include <string>

namespace dorvane::catalog::backward_compatibility {

// The conversion asks the message "delete_backup" this way by default, on the
// controlling terminal. Without a terminal, or when it fails or closes before an
// answer, the answer is no: nothing is deleted without a person saying so.
//
// Writes `question` and " [y/n] " to the terminal `tty` and reads a line, until the
// line is "y", "yes", "n" or "no" (any case, blanks around it ignored). False when the
// terminal cannot be opened, read or written, or ends before an answer.
[[nodiscard]] bool ask_on_terminal(const std::string& question, const std::filesystem::path& tty = "/dev/tty");

}  // namespace dorvane::catalog::backward_compatibility
