// The catalog syntax: a line-based subset of Fluent.
//
// A catalog is made of blank lines, comment lines starting with "#", and one message
// per line: an identifier, "=", and the message text, in which placeables in braces
// name an argument ({$path}), another message ({other}) or a literal ({"{"}, {5}).
// Terms, attributes, selectors, functions and multi-line texts are reported as errors.
// Like Fluent, the parser goes on after an error so that one pass reports them all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolmen::syntax {

struct Variable {
    std::string name;
};

struct MessageReference {
    std::string id;
};

// A string or number literal, already in its final text form.
struct Literal {
    std::string text;
};

using Element = std::variant<std::string, Variable, MessageReference, Literal>;

struct Message {
    std::string id;
    std::vector<Element> value;
};

struct ParseError {
    std::string kind;  // "ExpectedToken", "UnbalancedClosingBrace", ...
    std::size_t start;  // byte offsets into the catalog text
    std::size_t end;
};

struct Resource {
    std::vector<Message> messages;  // in catalog order; a repeated id appears twice
    std::vector<ParseError> errors;
};

[[nodiscard]] Resource parse(std::string_view text);

}  // namespace tolmen::syntax
