/*
 * Validates language tags for the message store and derives the user's preferred tag from the
 * environment. The check splits a tag into subtags and walks them once, judging their shape and
 * order but not whether a code is registered. The locale reader tries three variables in turn and
 * returns its tag unchecked, so a value such as "*" can come out of it.
 */
#include "langid.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tolmen::langid {

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return alpha(c) || digit(c); }

std::vector<std::string_view> subtags(std::string_view tag) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the final subtag is pushed too. An
    // empty tag gives one empty subtag, which keeps parts.front() in parse valid.
    for (std::size_t i = 0; i <= tag.size(); ++i) {
        if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
            out.push_back(tag.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// A set, non-empty variable.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string from_posix(std::string_view name) {
    // With neither mark present both finds give npos and the whole name is kept;
    // "ru_RU.KOI8-R@euro" is cut at the dot.
    name = name.substr(0, std::min(name.find('.'), name.find('@')));
    if (name == "C" || name == "POSIX") {
        return {};
    }
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

}  // namespace

std::expected<void, std::string> parse(std::string_view tag) {
    const auto parts = subtags(tag);
    const std::string_view language = parts.front();
    const bool language_ok = (language.size() >= 2 && language.size() <= 3) ||
                             (language.size() >= 5 && language.size() <= 8);
    if (!language_ok || !all_of(language, alpha)) {
        return std::unexpected(std::string("The given language subtag is invalid"));
    }
    // Script, region and variants may each appear in this order only.
    int stage = 0;
    // Variants do not test the stage, so several may follow one another, while a script or region
    // after one is refused: "sl-rozaj-1994" passes with stage 3 set twice.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view s = parts[i];
        if (stage < 1 && s.size() == 4 && all_of(s, alpha)) {
            stage = 1;
        } else if (stage < 2 && ((s.size() == 2 && all_of(s, alpha)) || (s.size() == 3 && all_of(s, digit)))) {
            stage = 2;
        } else if (((s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && digit(s.front()))) && all_of(s, alnum)) {
            stage = 3;
        } else {
            return std::unexpected(std::string("Invalid subtag"));
        }
    }
    return {};
}

std::string user_locale_tag() {
    if (const char* accept = env("HTTP_ACCEPT_LANGUAGE")) {
        std::string_view first(accept);
        first = first.substr(0, first.find(','));
        first = trim(first.substr(0, first.find(';')));
        if (!first.empty()) {
            return std::string(first);
        }
    }
    // A set LC_ALL ends the search even when it names C and gives the empty tag, so LANG is not
    // consulted then.
    if (const char* all = env("LC_ALL")) {
        return from_posix(all);
    }
    if (const char* lang = env("LANG")) {
        return from_posix(lang);
    }
    return {};
}

}  // namespace tolmen::langid
