// tolmen: the process-wide message store.
//
// Catalogs in a small subset of the Fluent syntax are registered per language tag at
// start-up (parsed then, or at the first lookup in their language); lookups by key return the text in the user's language, falling back to the
// other languages, and never fail. One mutex guards the whole store, so both operations
// may be called from any thread.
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

// An argument value: a text, a floating-point number, or an unsigned integer. Integers
// are kept exact so that a 64-bit checksum or byte count prints digit for digit; both
// number forms print in their shortest decimal form, without digit grouping.
using Value = std::variant<std::string, double, std::uint64_t>;
using Args = std::vector<std::pair<std::string, Value>>;

[[nodiscard]] inline Value num(std::uint64_t n) { return n; }
// The value as a message shows it.
[[nodiscard]] std::string value_text(const Value& value);

namespace errors {

enum class TOLMENErrorKind { Parse, Fluent, Locale };

// The store's registration error. `Parse` and `Fluent` carry a description; `Locale`
// shows the language-identifier parser's error, which is also its cause.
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
    // Registers a catalog under a language tag (BCP 47, such as "en" or "ru-RU").
    // A tag that is no language identifier fails with `Locale` and a catalog with
    // syntax errors fails with `Parse`; neither changes the store. Keys already held
    // for the tag keep their earlier texts and fail the call with `Fluent`, the other
    // messages being added all the same.
    [[nodiscard]] static std::expected<void, TOLMENError> add_resource(std::string_view tag, std::string_view text);
    // Registers a catalog that is parsed only when a message of its language is first
    // looked up, so that a run that shows no message parses nothing. `text` must live
    // as long as the process (a catalog compiled into the program). A tag that is no
    // language identifier fails with `Locale` at once. Errors found when the catalog is
    // parsed are reported on standard error: one with syntax errors adds nothing, a
    // clashing key keeps its earlier text.
    [[nodiscard]] static std::expected<void, TOLMENError> add_resource_lazily(std::string_view tag,
                                                                              std::string_view text);
    // Looks a message up in the chosen language (fixed at the first lookup from the
    // environment), then in the other registered languages; never fails. A key that no
    // catalog holds gives "<lang>: {<key>}".
    [[nodiscard]] static std::string tolmen(std::string_view key, const Args& args = {});
};

// Forgets every registration, the chosen language and the locale read from the
// environment, so that a test can change the environment and choose again.
void reset_for_tests();

}  // namespace tolmen
