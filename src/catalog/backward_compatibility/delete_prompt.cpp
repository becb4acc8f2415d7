/*
 * Asks a yes/no question on a terminal device and repeats it until the line typed is a clear
 * answer. A terminal that cannot be opened, written or read counts as no, so the caller gets true
 * only for a typed "y" or "yes".
 */
#include "catalog/backward_compatibility/delete_prompt.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "sys/sys.hpp"

namespace dorvane::catalog::backward_compatibility {

namespace {

// A longer line is no answer; the rest of it is read and dropped.
constexpr std::size_t k_max_answer = 64;

// Ignores case and surrounding blanks, so " YES " is true; an empty or different line gives no
// value, which makes the caller ask again.
std::optional<bool> answer_of(std::string line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line == "y" || line == "yes") {
        return true;
    }
    if (line == "n" || line == "no") {
        return false;
    }
    return std::nullopt;
}

}  // namespace

bool ask_on_terminal(const std::string& question, const std::filesystem::path& tty) {
    auto fd = sys::open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (!fd) {
        return false;
    }
    const std::string prompt = question + " [y/n] ";
    for (;;) {
        if (!sys::write_all(fd->get(), std::as_bytes(std::span(prompt.data(), prompt.size())), tty)) {
            return false;
        }
        std::string line;
        bool line_ended = false;
        // Reads single bytes up to the newline, so later input stays unread. An overlong line is
        // still drained, or its tail would be taken as the next answer.
        while (!line_ended) {
            std::byte c{};
            auto n = sys::read(fd->get(), std::span(&c, 1), tty);
            if (!n || *n == 0) {
                // The terminal closed: a last unterminated answer still counts.
                return answer_of(std::move(line)).value_or(false);
            }
            line_ended = c == std::byte{'\n'};
            if (!line_ended && line.size() <= k_max_answer) {
                line.push_back(static_cast<char>(c));
            }
        }
        if (const auto answer = answer_of(std::move(line))) {
            return *answer;
        }
    }
}

}  // namespace dorvane::catalog::backward_compatibility
