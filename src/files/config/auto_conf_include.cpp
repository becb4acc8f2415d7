/*
 * Finds include directives in configuration text and acts on whether a given file is named by one.
 * A line is parsed by `include_directive`, its path compared by `includes_file`, and
 * `text_includes` repeats that over a whole text. `file_includes` supplies the text from disk,
 * while the reset and the backup warning at the end turn the answer into a new file or a log
 * message. No state is kept between calls, but a settings files object has to be opened before it
 * is read.
 */
#include "files/config/auto_conf_include.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <system_error>

#include "errors/error.hpp"
#include "errors/try.hpp"
#include "files/config/config.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::files::config {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_log_target = "dorvane::files::config";

// A line longer than this is no include directive the server would write or a person
// would; it is skipped rather than held whole in memory.
constexpr std::size_t k_longest_line = 64 * 1024;

// The carriage return counts as blank, so a line ending in "\r\n" still parses once it is split at
// the line feed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

void skip_blanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) {
        ++pos;
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast to unsigned char comes first because `std::tolower` is undefined for negative
        // values, which bytes above 127 may be as plain char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The value after the name: a single-quoted string (a doubled quote or a backslash
// escapes the next character) or a bare word; none when the value is malformed or
// anything but a comment follows it.
std::optional<std::string> directive_value(std::string_view line, std::size_t pos) {
    std::string value;
    if (pos < line.size() && line[pos] == '\'') {
        ++pos;
        bool closed = false;
        while (pos < line.size()) {
            const char c = line[pos];
            // Tested before the closing quote, or 'it''s' would end at "it" instead of giving
            // "it's".
            if (c == '\'' && pos + 1 < line.size() && line[pos + 1] == '\'') {
                value += '\'';
                pos += 2;
            } else if (c == '\'') {
                ++pos;
                closed = true;
                break;
            } else if (c == '\\' && pos + 1 < line.size()) {
                // A backslash that ends the line has nothing to escape and falls to the last
                // branch; the string then stays unclosed and is refused.
                value += line[pos + 1];
                pos += 2;
            } else {
                value += c;
                ++pos;
            }
        }
        if (!closed) {
            return std::nullopt;
        }
    } else {
        while (pos < line.size() && !is_blank(line[pos]) && line[pos] != '#') {
            value += line[pos++];
        }
    }
    skip_blanks(line, pos);
    // Refuses '' as well as text after the value: 'a' # note passes, 'a' b does not.
    if (value.empty() || (pos < line.size() && line[pos] != '#')) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<IncludeDirective> include_directive(std::string_view line) {
    std::size_t pos = 0;
    skip_blanks(line, pos);
    const std::size_t name_start = pos;
    // The whole word is taken before it is compared, so "include_dir" is never mistaken for
    // "include" with a value "_dir".
    while (pos < line.size() && (std::isalnum(static_cast<unsigned char>(line[pos])) != 0 || line[pos] == '_')) {
        ++pos;
    }
    const std::string name = lower(line.substr(name_start, pos - name_start));
    IncludeKind kind{};
    if (name == "include") {
        kind = IncludeKind::File;
    } else if (name == "include_if_exists") {
        kind = IncludeKind::FileIfExists;
    } else if (name == "include_dir") {
        kind = IncludeKind::Directory;
    } else {
        return std::nullopt;
    }
    skip_blanks(line, pos);
    if (pos < line.size() && line[pos] == '=') {
        ++pos;
        skip_blanks(line, pos);
    }
    auto value = directive_value(line, pos);
    if (!value) {
        return std::nullopt;
    }
    return IncludeDirective{kind, std::move(*value)};
}

bool includes_file(std::string_view line, const fs::path& data_dir, std::string_view file_name) {
    const auto directive = include_directive(line);
    if (!directive || directive->kind == IncludeKind::Directory) {
        return false;
    }
    // Normalised as text alone, without looking at the disk: "./x.conf" and "sub/../x.conf" both
    // become "x.conf".
    const fs::path file = fs::path(directive->value).lexically_normal();
    if (file.is_absolute()) {
        std::error_code ec;
        // If `fs::absolute` fails it gives an empty path; the right side is then relative and
        // cannot equal an absolute file, so the answer is false.
        return file == (fs::absolute(data_dir, ec) / file_name).lexically_normal();
    }
    return file == fs::path(file_name);
}

std::string auto_conf_include_line() { return "include_if_exists = '" + std::string(AUTO_CONF_FILE) + "'"; }

bool includes_auto_conf(std::string_view line, const fs::path& data_dir) {
    return includes_file(line, data_dir, AUTO_CONF_FILE);
}

bool text_includes(std::string_view text, const fs::path& data_dir, std::string_view file_name) {
    // With `<=`, a text ending in a line feed gets one last empty line, which matches nothing; for
    // "a\n" start goes 0, 2, 3 and the loop ends.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // Without this, `end + 1` would wrap round from npos to 0 and the scan would start
            // over forever.
            end = text.size();
        }
        // A line longer than any the server reads is no directive.
        const std::string_view line = text.substr(start, end - start);
        if (line.size() <= k_longest_line && includes_file(line, data_dir, file_name)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::optional<bool> file_includes(const fs::path& conf, const fs::path& data_dir, std::string_view file_name) {
    // A bare file name has an empty parent path, which `open` takes as the current directory.
    auto files = directory_files(conf.parent_path());
    if (!files->open()) {
        return std::nullopt;
    }
    const auto text = files->read(conf.filename().native());
    // A failed read and a missing file both give none, so that callers can tell "not known" from
    // "not included".
    if (!text || !*text) {
        return std::nullopt;
    }
    return text_includes(**text, data_dir, file_name);
}

std::optional<bool> file_includes_auto_conf(const fs::path& conf, const fs::path& data_dir) {
    return file_includes(conf, data_dir, AUTO_CONF_FILE);
}

std::expected<bool, Error> reset_included_settings(std::shared_ptr<SettingsFiles> files) {
    const fs::path data_dir = files->dir();
    // A directory that cannot be opened, like an automatic file that cannot be read below, counts
    // as nothing to reset; only a failure to create the settings file is returned as an error.
    if (!files->open()) {
        return false;
    }
    const auto text = files->read(AUTO_CONF_FILE);
    if (!text || !*text || !text_includes(**text, data_dir, DORVANE_CONF_FILE)) {
        return false;
    }
    // `create` has already put the empty file in place when it returns, so the object it gives
    // back is dropped without a `save`.
    TRY(VConfig::create(std::move(files), DORVANE_CONF_FILE, false));
    return true;
}

void warn_backup_without_auto_conf_include(const fs::path& conf, const fs::path& data_dir) {
    const auto included = file_includes_auto_conf(conf, data_dir);
    // The level is checked before the message is built, so a silenced warning costs no text
    // lookup.
    if (!included || *included || !logging::enabled(logging::Level::Warn)) {
        return;
    }
    logging::warn(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("backup_auto_conf_not_included",
                                         {{"path", ::errors::path_text(conf)},
                                          {"line", auto_conf_include_line()}}));
}

}  // namespace dorvane::files::config
