/*
 * Checks the descriptor first and the environment after it; an empty NO_COLOR counts as not set,
 * and an empty TERM as missing.
 */
#include "terminal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace dorvane::terminal {

bool takes_colour(int fd) {
    if (::isatty(fd) == 0) {
        return false;
    }
    if (const char* no_colour = std::getenv("NO_COLOR"); no_colour != nullptr && *no_colour != '\0') {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace dorvane::terminal
