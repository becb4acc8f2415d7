#include "client/connection_text.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace dorvane::client {

namespace {

constexpr std::string_view k_masked = "********";

bool has_uri_scheme(std::string_view text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

struct ConninfoDeleter {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// A connection string as libpq reads it, each setting as keyword='value' (quotes and
// backslashes escaped as libpq reads them) with the secret ones masked. None when
// libpq cannot read it; its message is dropped, as it quotes the text.
std::optional<std::string> masked_conninfo(std::string_view text) {
    const std::string owned(text);
    char* message = nullptr;
    const std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(PQconninfoParse(owned.c_str(), &message));
    PQfreemem(message);
    if (options == nullptr) {
        return std::nullopt;
    }
    std::string shown;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        // "*" marks a setting libpq itself never shows: a password.
        const bool secret = option->dispchar != nullptr && std::string_view(option->dispchar) == "*";
        std::string value;
        if (secret) {
            value = k_masked;
        } else {
            for (const char c : std::string_view(option->val)) {
                if (c == '\\' || c == '\'') {
                    value += '\\';
                }
                value += c;
            }
        }
        shown += fmt::format("{}{}='{}'", shown.empty() ? "" : " ", option->keyword, value);
    }
    return shown;
}

}  // namespace

bool is_connection_string(std::string_view text) {
    return has_uri_scheme(text) || text.find('=') != std::string_view::npos;
}

bool is_host_with_settings(std::string_view text) {
    while (true) {
        const std::size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        piece.remove_prefix(std::min(piece.find_first_not_of(" \t"), piece.size()));
        if (!piece.starts_with('/') && (piece.find('=') != std::string_view::npos ||
                                        piece.find("://") != std::string_view::npos ||
                                        piece.find('@') != std::string_view::npos)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::string> masked_connection_text(std::string_view text) {
    if (is_connection_string(text)) {
        return masked_conninfo(text);
    }
    // [user[:password]@]host: a password may hold "@", a host name does not.
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t colon = text.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::string(text);
    }
    return fmt::format("{}{}{}", text.substr(0, colon + 1), k_masked, text.substr(at));
}

}  // namespace dorvane::client
