#include "client/connection_text.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

namespace dorvane::client {

namespace {

constexpr std::string_view k_masked = "********";

// Whether `text` begins with `prefix`, letters compared in any case.
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// libpq's own address form, whose scheme libpq reads in lower case only: an upper-case
// one would be taken for a plain name, and shown as it stands.
std::size_t uri_scheme_length(std::string_view text) {
    for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (starts_with_any_case(text, scheme)) {
            return scheme.size();
        }
    }
    return 0;
}

// An address of any scheme ("://" in any case: a scheme has no letter case to tell).
bool has_any_scheme(std::string_view text) { return text.find("://") != std::string_view::npos; }

// "user:password@...": a ":" before the last "@" (a password may hold "@" and ":",
// a host name neither).
std::size_t password_colon(std::string_view text) {
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) {
        return std::string_view::npos;
    }
    return text.substr(0, at).find(':');
}

// `text` with everything between the first ":" of its user part and its last "@"
// masked: the password of "user:password@host" or of "scheme://user:password@host/...".
std::optional<std::string> masked_user_info(std::string_view text) {
    const std::size_t scheme = text.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::string(text);
    }
    const std::size_t colon = text.substr(start, at - start).find(':');
    if (colon == std::string_view::npos) {
        return std::string(text);
    }
    return fmt::format("{}{}{}", text.substr(0, start + colon + 1), k_masked, text.substr(at));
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
    return has_any_scheme(text) || text.find('=') != std::string_view::npos || holds_user_password(text);
}

bool holds_user_password(std::string_view text) {
    return has_any_scheme(text) || password_colon(text) != std::string_view::npos;
}

bool is_host_with_settings(std::string_view text) {
    while (true) {
        const std::size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        piece.remove_prefix(std::min(piece.find_first_not_of(" \t"), piece.size()));
        if (!piece.starts_with('/') && (piece.find('=') != std::string_view::npos || has_any_scheme(piece) ||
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
    if (const std::size_t scheme = uri_scheme_length(text); scheme > 0) {
        // Read as libpq reads its own scheme, in lower case.
        std::string lowered(text);
        std::transform(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(scheme), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return masked_conninfo(lowered);
    }
    if (has_any_scheme(text)) {
        return masked_user_info(text);
    }
    if (text.find('=') != std::string_view::npos) {
        return masked_conninfo(text);
    }
    // [user[:password]@]host: a password may hold "@", a host name does not.
    if (text.rfind('@') == std::string_view::npos) {
        return std::nullopt;
    }
    return masked_user_info(text);
}

}  // namespace dorvane::client
