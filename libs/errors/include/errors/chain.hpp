// One link of an error chain.
//
// Every error of the program, whatever module made it, can be read through this
// interface: its own text (already localised) and the error that caused it. The
// frame prints a failed command as the whole chain; tests walk it link by link.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace errors {

class Base {
public:
    virtual ~Base() = default;
    // This link's own message, never including its cause.
    [[nodiscard]] virtual std::string text() const = 0;
    // The error this one wraps, or null at the end of the chain.
    [[nodiscard]] virtual const Base* cause() const = 0;
};

using CausePtr = std::shared_ptr<const Base>;

// Moves any error value into a shared cause pointer.
template <class E>
[[nodiscard]] CausePtr share(E error) {
    return std::make_shared<const E>(std::move(error));
}

// The chain as the program prints it: the text, then a "Caused by:" line and one
// "  -> cause" line per cause. No line break after the last text.
[[nodiscard]] inline std::string chain_text(const Base& error) {
    std::string out = error.text();
    const Base* cause = error.cause();
    if (cause == nullptr) {
        return out;
    }
    out += "\nCaused by:";
    for (; cause != nullptr; cause = cause->cause()) {
        out += "\n  -> ";
        out += cause->text();
    }
    return out;
}

// A plain text link, for causes that come from outside the program (a parser's
// message, a library's error string).
class TextError : public Base {
public:
    explicit TextError(std::string text, CausePtr source = nullptr)
        : text_(std::move(text)), source_(std::move(source)) {}
    [[nodiscard]] std::string text() const override { return text_; }
    [[nodiscard]] const Base* cause() const override { return source_.get(); }

private:
    std::string text_;
    CausePtr source_;
};

// The causes of `error` followed by `tail` and its causes, as one chain: for a failure
// whose handling failed too, told in the order they happened. The links of `error`
// are kept as their texts.
[[nodiscard]] inline CausePtr joined_causes(const Base& error, CausePtr tail) {
    std::vector<std::string> texts;
    for (const Base* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        texts.push_back(cause->text());
    }
    CausePtr chain = std::move(tail);
    for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
        chain = std::make_shared<const TextError>(std::move(*text), std::move(chain));
    }
    return chain;
}

}  // namespace errors
