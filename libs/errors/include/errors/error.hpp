// The error value every module uses.
//
// A module declares an enumeration of its variants and names its error type
// `errors::Error<ItsKind>`. A value carries the variant, its message (a catalog key
// with named arguments, or a fixed English text) and, where there is one, the lower
// error it wraps. Texts are looked up in the message store when shown, so the
// language is the user's.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "errors/chain.hpp"
#include "tolmen/tolmen.hpp"

namespace errors {

// Path text for messages: invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// A message: a catalog key with its arguments, or a fixed text.
struct Message {
    std::string key;     // empty for a fixed text
    tolmen::Args args;
    std::string fixed;

    [[nodiscard]] static Message keyed(std::string key, tolmen::Args args = {}) {
        return Message{std::move(key), std::move(args), {}};
    }
    [[nodiscard]] static Message text(std::string fixed) { return Message{{}, {}, std::move(fixed)}; }

    [[nodiscard]] std::string render() const;
    // The value of a named argument as text ("" when absent); for tests and callers
    // that need a field back.
    [[nodiscard]] std::string arg(std::string_view name) const;
};

template <class Kind>
class Error : public Base {
public:
    Error(Kind kind, Message message, CausePtr source = nullptr)
        : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const Message& message() const { return message_; }
    [[nodiscard]] const std::string& key() const { return message_.key; }
    [[nodiscard]] std::string arg(std::string_view name) const { return message_.arg(name); }
    [[nodiscard]] const CausePtr& source() const { return source_; }

    [[nodiscard]] std::string text() const override { return message_.render(); }
    [[nodiscard]] const Base* cause() const override { return source_.get(); }

private:
    Kind kind_;
    Message message_;
    CausePtr source_;
};

// An operating-system error: errno and, for diagnostics, the path it concerned.
// Shown as the system's text with the number, "No such file or directory (os error 2)".
class IoError : public Base {
public:
    explicit IoError(int code, std::filesystem::path path = {}) : code_(code), path_(std::move(path)) {}
    // An error with its own text (a short read, a damaged stream) and no errno.
    [[nodiscard]] static IoError other(std::string text, std::filesystem::path path = {}) {
        IoError e(0, std::move(path));
        e.other_ = std::move(text);
        return e;
    }
    [[nodiscard]] static IoError from_errno(std::filesystem::path path = {}) { return IoError(errno, std::move(path)); }

    [[nodiscard]] int code() const { return code_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string text() const override;
    [[nodiscard]] const Base* cause() const override { return nullptr; }

private:
    int code_;
    std::filesystem::path path_;
    std::string other_;
};

}  // namespace errors
