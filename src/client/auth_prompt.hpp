// The hidden password prompt.
//
// Asks on the process's terminal: the question goes to standard error, the answer
// is read from /dev/tty with echo off. An empty answer asks again. A process with
// no terminal, an end of input or a broken terminal gives up with an error at once
// instead of asking forever. A signal that ends the process while echo is off
// restores the terminal first.
#pragma once

#include <expected>
#include <string>

#include "errors/error.hpp"

namespace dorvane::client {

enum class PromptErrorKind {
    NoTerminal,  // "password_prompt_failed", source: why the terminal could not be read
};

using PromptError = ::errors::Error<PromptErrorKind>;

// The typed password, without its line end.
[[nodiscard]] std::expected<std::string, PromptError> auth_prompt();

}  // namespace dorvane::client
