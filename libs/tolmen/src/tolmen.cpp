/*
 * Implements the public interface by passing each operation to the single store instance, and
 * holds the conversion of argument values to text that the store's formatter uses.
 */
#include "tolmen/tolmen.hpp"

#include <charconv>

#include "resources.hpp"

namespace tolmen {

std::string value_text(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    // Tiny values fit as well: 5e-324 needs 326 characters, "0." and 324 decimals.
    char buffer[400];  // the longest fixed-notation double has 309 integer digits
    std::to_chars_result result{};
    if (const auto* integer = std::get_if<std::uint64_t>(&value)) {
        result = std::to_chars(buffer, buffer + sizeof buffer, *integer);
    } else {
        // The shortest digits that read back as the same double, never in exponent form.
        result = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(value), std::chars_format::fixed);
    }
    // to_chars writes no terminating zero, so the end of the text is taken from result.ptr.
    return std::string(buffer, result.ptr);
}

std::expected<void, TOLMENError> Tolmen::add_resource(std::string_view tag, std::string_view text) {
    return resources::Resources::instance().add_resource(tag, text);
}

std::expected<void, TOLMENError> Tolmen::add_resource_lazily(std::string_view tag, std::string_view text) {
    return resources::Resources::instance().add_resource_lazily(tag, text);
}

std::string Tolmen::tolmen(std::string_view key, const Args& args) {
    return resources::Resources::instance().lookup(key, args);
}

void reset_for_tests() { resources::Resources::instance().reset(); }

}  // namespace tolmen
