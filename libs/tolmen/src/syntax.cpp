/*
 * Parses catalog text into messages and errors, one line at a time. The outer loop cuts lines,
 * skips blanks and comments, and rejects lines that cannot start a message; the rest go to a line
 * parser that reads the identifier, the equals sign and a value made of text and placeables. The
 * line parser moves a single cursor forward and gives up at the first failure, so a line yields
 * either one message or one error, and the next line starts afresh. Offsets are counted in bytes
 * from the start of the catalog, which is why the line's base is passed along.
 */
#include "syntax.hpp"

#include <cstdint>
#include <optional>

namespace tolmen::syntax {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Surrogates and values above 0x10FFFF have no UTF-8 form and become U+FFFD; six hex digits can
// reach 0xFFFFFF, so the upper check is needed. As an example, 0xE9 takes the two-byte branch:
// 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The error that ends the current line: a kind and the offset where it was found.
struct Failure {
    const char* kind;
    std::size_t at;
};

// Parses one message line. `base` is the line's offset in the catalog text.
class LineParser {
public:
    LineParser(std::string_view line, std::size_t base) : line_(line), base_(base) {}

    // Expects the line to start with a letter, which parse has checked. In "b x" the cursor stops
    // at 2 on the x, where "=" was required, so with a base of 6 the failure lies at offset 8.
    std::variant<Message, Failure> message() {
        Message message;
        message.id = identifier();
        skip_blanks();
        if (peek() != '=') {
            return fail("ExpectedToken");
        }
        ++pos_;
        skip_blanks();
        std::size_t end = line_.size();
        while (end > pos_ && is_blank(line_[end - 1])) {
            --end;
        }
        if (pos_ == end) {
            return fail("ExpectedMessageField");
        }
        // The line is shortened for good, so trailing blanks stay out of the text and the
        // placeable code sees the trimmed end as the end of input. Blanks within the value are
        // kept.
        line_ = line_.substr(0, end);
        std::string text;
        while (pos_ < line_.size()) {
            const char c = line_[pos_];
            if (c == '}') {
                return fail("UnbalancedClosingBrace");
            }
            if (c != '{') {
                text += c;
                ++pos_;
                continue;
            }
            // Pending text is stored before the placeable so that the elements keep their source
            // order. The clear is needed because a moved-from string has an unspecified content.
            if (!text.empty()) {
                message.value.emplace_back(std::move(text));
                text.clear();
            }
            auto placeable = this->placeable();
            if (auto* failure = std::get_if<Failure>(&placeable)) {
                return *failure;
            }
            message.value.push_back(std::move(std::get<Element>(placeable)));
        }
        if (!text.empty()) {
            message.value.emplace_back(std::move(text));
        }
        return message;
    }

private:
    // Gives '\0' past the end, which is no blank, digit, identifier character or expected token,
    // so the scanning loops stop there without bounds checks of their own.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < line_.size() ? line_[pos_ + ahead] : '\0'; }
    void skip_blanks() {
        while (is_blank(peek())) {
            ++pos_;
        }
    }
    Failure fail(const char* kind) const { return Failure{kind, base_ + pos_}; }

    // The caller has checked that an identifier starts here.
    std::string identifier() {
        const std::size_t start = pos_;
        while (is_id_char(peek())) {
            ++pos_;
        }
        return std::string(line_.substr(start, pos_ - start));
    }

    // Expects the cursor on the opening brace and leaves it just past the closing one. On failure
    // the cursor stays at the offending character, and fail reads the reported offset from it.
    std::variant<Element, Failure> placeable() {
        ++pos_;  // the opening brace
        skip_blanks();
        Element element;
        const char c = peek();
        if (c == '$') {
            ++pos_;
            if (!is_alpha(peek())) {
                return fail("ExpectedCharRange");
            }
            element = Variable{identifier()};
        } else if (is_alpha(c)) {
            std::string id = identifier();
            if (peek() == '.') {
                return fail("UnsupportedAttribute");
            }
            skip_blanks();
            if (peek() == '(') {
                return fail("UnsupportedFunction");
            }
            // Whether the message exists is not checked here, so a message may refer to one
            // defined further down the catalog.
            element = MessageReference{std::move(id)};
        } else if (c == '-' && is_alpha(peek(1))) {
            return fail("UnsupportedTerm");
        } else if (is_digit(c) || (c == '-' && is_digit(peek(1)))) {
            element = Literal{number()};
        } else if (c == '"') {
            auto literal = string_literal();
            if (auto* failure = std::get_if<Failure>(&literal)) {
                return *failure;
            }
            element = Literal{std::move(std::get<std::string>(literal))};
        } else if (c == '{') {
            return fail("UnsupportedNestedPlaceable");
        } else {
            return fail("ExpectedInlineExpression");
        }
        skip_blanks();
        // Tested before the closing brace so that a selector gets its own error kind: in "k = { $n
        // -> *[one] x }" the cursor is at 9, on the minus sign.
        if (peek() == '-' && peek(1) == '>') {
            return fail("UnsupportedSelector");
        }
        if (peek() != '}') {
            return fail("ExpectedToken");
        }
        ++pos_;
        return element;
    }

    // Keeps the digits as written, so 1.50 stays "1.50". A point without a digit after it is left
    // unread and then fails the check for the closing brace.
    std::string number() {
        const std::size_t start = pos_;
        if (peek() == '-') {
            ++pos_;
        }
        while (is_digit(peek())) {
            ++pos_;
        }
        if (peek() == '.' && is_digit(peek(1))) {
            ++pos_;
            while (is_digit(peek())) {
                ++pos_;
            }
        }
        return std::string(line_.substr(start, pos_ - start));
    }

    // Braces inside the quotes are plain characters here, which is how {"{"} puts a brace into a
    // message. The cursor stays on the backslash until an escape has been read in full, so escape
    // errors point at the backslash.
    std::variant<std::string, Failure> string_literal() {
        ++pos_;  // the opening quote
        std::string out;
        while (true) {
            if (pos_ >= line_.size()) {
                return fail("UnterminatedStringLiteral");
            }
            const char c = line_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            const char escaped = peek(1);
            if (escaped == '"' || escaped == '\\') {
                out += escaped;
                pos_ += 2;
                continue;
            }
            const std::size_t digits = escaped == 'u' ? 4 : escaped == 'U' ? 6 : 0;
            if (digits == 0) {
                return fail("UnknownEscapeSequence");
            }
            std::uint32_t cp = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                const char h = peek(2 + i);
                if (!is_hex(h)) {
                    return fail("InvalidUnicodeEscapeSequence");
                }
                // Setting bit 0x20 turns an upper-case hex letter into lower case, so 'E' and 'e'
                // both give 14. The digits 00e9 add up to 14 * 16 + 9 = 233.
                cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            append_utf8(out, cp);
            pos_ += 2 + digits;
        }
    }

    std::string_view line_;
    std::size_t base_;
    std::size_t pos_ = 0;
};

}  // namespace

Resource parse(std::string_view text) {
    Resource resource;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t end = text.find('\n', offset);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(offset, end - offset);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t base = offset;
        // The offset advances before any check, so the continue below cannot repeat a line.
        offset = end + 1;

        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) {
            ++first;
        }
        // The first test also covers an empty line and must come first, as front() needs a
        // character. A "#" marks a comment in the first column only; an indented one is handled as
        // a continuation line.
        if (first == line.size() || line.front() == '#') {
            continue;
        }
        std::optional<Failure> failure;
        if (first > 0) {
            // An indented line continues the entry above it in Fluent.
            failure = Failure{line[first] == '.' ? "UnsupportedAttribute" : "UnsupportedMultiline", base + first};
        } else if (line.front() == '-') {
            failure = Failure{"UnsupportedTerm", base};
        } else if (!is_alpha(line.front())) {
            failure = Failure{"ExpectedEntry", base};
        } else {
            auto parsed = LineParser(line, base).message();
            if (auto* message = std::get_if<Message>(&parsed)) {
                resource.messages.push_back(std::move(*message));
            } else {
                failure = std::get<Failure>(parsed);
            }
        }
        if (failure) {
            const std::size_t line_end = base + line.size();
            // The range covers one byte, or none when the failure lies at the end of the line: "k
            // = {$path" is ten bytes long and gives (10, 10).
            const std::size_t error_end = failure->at < line_end ? failure->at + 1 : failure->at;
            resource.errors.push_back(ParseError{failure->kind, failure->at, error_end});
        }
    }
    return resource;
}

}  // namespace tolmen::syntax
