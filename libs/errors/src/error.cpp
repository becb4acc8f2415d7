/*
 * Turns errors and paths into the text a user sees. A keyed message is looked up in the catalog
 * with its arguments at each render, while a fixed one is returned as it stands. Path bytes pass
 * through a UTF-8 check first, so a path put into a message is valid UTF-8 whatever the file name
 * holds.
 */
#include "errors/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace errors {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    // Keeps the payload bits of the lead byte: for length 3 the mask is 0x7F >> 3 = 0x0F.
    unsigned cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
    // minimum 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t len = utf8_sequence(raw, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte keeps a valid sequence that starts right after the bad byte.
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

std::string Message::render() const {
    if (key.empty()) {
        return fixed;
    }
    return tolmen::Tolmen::tolmen(key, args);
}

std::string Message::arg(std::string_view name) const {
    for (const auto& [k, v] : args) {
        if (k == name) {
            return tolmen::value_text(v);
        }
    }
    return {};
}

std::string IoError::text() const {
    if (code_ == 0) {
        return other_;
    }
    return fmt::format("{} (os error {})", std::strerror(code_), code_);
}

}  // namespace errors
