// The process-wide message store behind the `Tolmen` facade.
//
// Holds one bundle of messages per registered language tag, the languages in the order
// of their first successful registration, and the language chosen at the first lookup.
// Every operation holds the one mutex for its whole duration, the language choice and
// the diagnostic output included.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "syntax.hpp"
#include "tolmen/tolmen.hpp"

namespace tolmen::resources {

struct Bundle {
    std::unordered_map<std::string, syntax::Message> messages;
};

class Resources {
public:
    [[nodiscard]] static Resources& instance();

    [[nodiscard]] std::expected<void, TOLMENError> add_resource(std::string_view tag, std::string_view text);
    [[nodiscard]] std::expected<void, TOLMENError> add_resource_lazily(std::string_view tag, std::string_view text);
    [[nodiscard]] std::string lookup(std::string_view key, const Args& args);
    void reset();

private:
    [[nodiscard]] std::expected<void, TOLMENError> parse_into(std::string_view tag, std::string_view text);
    // Parses the catalogs registered lazily for `tag`, reporting their errors.
    void load_pending(const std::string& tag);
    void choose_language();
    [[nodiscard]] const syntax::Message* find(std::string_view key, const Bundle** bundle);

    std::mutex mutex_;
    std::unordered_map<std::string, Bundle> bundles_;
    // Catalogs registered lazily and not parsed yet, by language tag, in order.
    std::unordered_map<std::string, std::vector<std::string_view>> pending_;
    std::vector<std::string> languages_;
    std::string chosen_;
    // The user's locale tag, read from the environment at most once.
    std::optional<std::string> user_tag_;
};

}  // namespace tolmen::resources
