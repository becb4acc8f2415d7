// tolmen: the process-wide message store.
//
// Catalogs in a small subset of the Fluent syntax are registered per language tag at
// start-up; lookups by key return the text in the user's language, falling back to the
// other languages, and never fail.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/chain.hpp"

namespace tolmen {

// An argument value: a text, or a number (held as a double, as Fluent does).
using Value = std::variant<std::string, double>;
using Args = std::vector<std::pair<std::string, Value>>;

[[nodiscard]] inline Value num(std::uint64_t n) { return static_cast<double>(n); }
[[nodiscard]] std::string value_text(const Value& value);

namespace errors {

enum class TOLMENErrorKind { Parse, Fluent, Locale };

// The store's registration error.
class TOLMENError : public ::errors::Base {
public:
    TOLMENError(TOLMENErrorKind kind, std::string description, ::errors::CausePtr source = nullptr)
        : kind_(kind), description_(std::move(description)), source_(std::move(source)) {}
    [[nodiscard]] TOLMENErrorKind kind() const { return kind_; }
    [[nodiscard]] std::string text() const override { return description_; }
    [[nodiscard]] const ::errors::Base* cause() const override { return source_.get(); }

private:
    TOLMENErrorKind kind_;
    std::string description_;
    ::errors::CausePtr source_;
};

}  // namespace errors

using errors::TOLMENError;

class Tolmen {
public:
    // Registers a catalog under a language tag.
    [[nodiscard]] static std::expected<void, TOLMENError> add_resource(std::string_view tag, std::string_view text);
    // Looks a message up in the chosen language; never fails.
    [[nodiscard]] static std::string tolmen(std::string_view key, const Args& args = {});
};

// Forgets every registration and the chosen language. For tests only.
void reset_for_tests();

}  // namespace tolmen
