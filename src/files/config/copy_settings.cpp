#include "files/config/copy_settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "errors/try.hpp"
#include "files/config/auto_conf_include.hpp"
#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::files::config {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_log_target = "dorvane::files::config";

// Chosen by what the server reads while it recovers: where it fetches WAL, where it
// stops and what it does there, and the commands it runs on the archive and at the
// end. Tuning of a standby (`hot_standby`, the `wal_receiver_*` settings) is the
// copy's own business and stays.
constexpr std::array<std::string_view, 15> k_recovery_settings{
    "restore_command",           "archive_cleanup_command",   "recovery_end_command",
    "recovery_target",           "recovery_target_name",      "recovery_target_time",
    "recovery_target_xid",       "recovery_target_lsn",       "recovery_target_inclusive",
    "recovery_target_timeline",  "recovery_target_action",    "primary_conninfo",
    "primary_slot_name",         "promote_trigger_file",      "recovery_min_apply_delay",
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A letter of the server's configuration names: ASCII letters, "_" and any byte of a
// multi-byte character.
bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) != 0 || c == '_' || u >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The lines of `text`, each without its line feed; a text ending in a line feed has
// no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void append_line(std::string& out, std::string_view line) {
    out += line;
    out += '\n';
}

// `text` ending with a line feed, unless empty.
std::string terminated(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    return out;
}

std::string include_settings_line() { return "include = '" + std::string(DORVANE_CONF_FILE) + "'"; }

// The files' directory reached, errors naming `path`.
std::expected<void, Error> open_files(SettingsFiles& files, const fs::path& path) {
    if (auto opened = files.open(); !opened) {
        return std::unexpected(Error(ErrorKind::ConfigLoadError,
                                     ::errors::Message::keyed("config_load_error", {{"path", ::errors::path_text(path)}}),
                                     ::errors::share(std::move(opened).error())));
    }
    return {};
}

std::expected<std::optional<std::string>, Error> read_text(SettingsFiles& files, const fs::path& path) {
    auto read = files.read(path.filename().string());
    if (!read) {
        return std::unexpected(Error(ErrorKind::ConfigReadError,
                                     ::errors::Message::keyed("config_read_error", {{"path", ::errors::path_text(path)}}),
                                     ::errors::share(std::move(read).error())));
    }
    return std::move(*read);
}

std::expected<void, Error> replace_text(SettingsFiles& files, const fs::path& path, const std::string& text) {
    auto written = files.replace(path.filename().string(), text, 0600, true);
    if (!written) {
        return std::unexpected(Error(ErrorKind::ConfigWriteError,
                                     ::errors::Message::keyed("config_write_error", {{"path", ::errors::path_text(path)}}),
                                     ::errors::share(std::move(written).error())));
    }
    return {};
}

}  // namespace

bool is_recovery_setting(std::string_view name) {
    const std::string lowered = lower(name);
    return std::find(k_recovery_settings.begin(), k_recovery_settings.end(), lowered) != k_recovery_settings.end();
}

std::optional<std::string> setting_name(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && is_blank(line[pos])) {
        ++pos;
    }
    if (pos == line.size() || !is_name_start(line[pos])) {
        return std::nullopt;
    }
    const std::size_t start = pos;
    while (pos < line.size() && (is_name_char(line[pos]) || line[pos] == '.')) {
        ++pos;
    }
    const std::string_view name = line.substr(start, pos - start);
    while (pos < line.size() && is_blank(line[pos])) {
        ++pos;
    }
    if (pos < line.size() && line[pos] == '=') {
        ++pos;
        while (pos < line.size() && is_blank(line[pos])) {
            ++pos;
        }
    }
    // A name alone, or a name followed by a comment, sets nothing.
    if (pos == line.size() || line[pos] == '#') {
        return std::nullopt;
    }
    return std::string(name);
}

CommentedOut comment_out_recovery_settings(std::string_view text, std::string_view why) {
    CommentedOut out;
    for (const std::string_view line : lines_of(text)) {
        const auto name = setting_name(line);
        if (!name || !is_recovery_setting(*name)) {
            continue;
        }
        out.names.push_back(*name);
    }
    if (out.names.empty()) {
        out.text = std::string(text);
        return out;
    }
    const bool ends_with_newline = !text.empty() && text.back() == '\n';
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto name = setting_name(line);
        if (name && is_recovery_setting(*name)) {
            out.text += "# ";
            append_line(out.text, why);
            out.text += '#';
        }
        out.text += line;
        if (i + 1 < lines.size() || ends_with_newline) {
            out.text += '\n';
        }
    }
    return out;
}

std::string with_one_settings_include(std::string_view text, const fs::path& data_dir) {
    std::string out;
    for (const std::string_view line : lines_of(text)) {
        if (!includes_file(line, data_dir, DORVANE_CONF_FILE)) {
            append_line(out, line);
        }
    }
    append_line(out, include_settings_line());
    return out;
}

std::optional<std::string> reading_auto_conf(std::string_view text, const fs::path& data_dir, std::string_view why) {
    for (const std::string_view line : lines_of(text)) {
        if (includes_auto_conf(line, data_dir)) {
            return std::nullopt;
        }
    }
    std::string out = terminated(text);
    out += "# ";
    append_line(out, why);
    append_line(out, auto_conf_include_line());
    return out;
}

std::expected<std::vector<std::string>, Error> comment_out_recovery_overrides(SettingsFiles& files,
                                                                              std::string_view why) {
    const fs::path path = files.dir() / SERVER_AUTO_CONF_FILE;
    TRY(open_files(files, path));
    const auto text = TRY(read_text(files, path));
    if (!text) {
        return std::vector<std::string>{};
    }
    CommentedOut commented = comment_out_recovery_settings(*text, why);
    if (!commented.names.empty()) {
        TRY(replace_text(files, path, commented.text));
    }
    return std::move(commented.names);
}

std::expected<AutoConfRead, Error> make_auto_conf_read(SettingsFiles& files, const fs::path& data_dir,
                                                       std::string_view why) {
    const fs::path path = files.dir() / MAIN_CONF_FILE;
    TRY(open_files(files, path));
    const auto text = TRY(read_text(files, path));
    if (!text) {
        return AutoConfRead::NoConfiguration;
    }
    const auto reading = reading_auto_conf(*text, data_dir, why);
    if (!reading) {
        return AutoConfRead::Already;
    }
    TRY(replace_text(files, path, *reading));
    return AutoConfRead::Added;
}

std::expected<CopyConfiguration, Error> settle_copy_configuration(SettingsFiles& files, const fs::path& data_dir,
                                                                CopyCommand command) {
    const bool restore = command == CopyCommand::Restore;
    CopyConfiguration done;
    done.commented_out = TRY(comment_out_recovery_overrides(
        files, restore ? "Commented out by dorvane restore: it would override the recovery settings of this restore "
                       "(nxd.auto.conf, dorvane.conf)."
                     : "Commented out by dorvane replica: it would override the standby settings of this replica "
                       "(nxd.auto.conf)."));
    done.auto_conf = TRY(make_auto_conf_read(
        files, data_dir,
        restore ? "Added by dorvane restore: the recovery settings of this copy are in nxd.auto.conf."
                : "Added by dorvane replica: the standby settings of this copy are in nxd.auto.conf."));
    return done;
}

void report_copy_configuration(const CopyConfiguration& done, const fs::path& data_dir) {
    warn_recovery_overrides(done.commented_out, data_dir / SERVER_AUTO_CONF_FILE);
    if (done.auto_conf == AutoConfRead::Added) {
        warn_auto_conf_include_added(data_dir / MAIN_CONF_FILE);
    }
}

void warn_recovery_overrides(const std::vector<std::string>& names, const fs::path& shown) {
    if (names.empty() || !logging::enabled(logging::Level::Warn)) {
        return;
    }
    std::string listed;
    for (const std::string& name : names) {
        listed += listed.empty() ? "" : ", ";
        listed += name;
    }
    logging::warn(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("recovery_overrides_commented_out",
                                         {{"path", ::errors::path_text(shown)}, {"names", listed}}));
}

void warn_auto_conf_include_added(const fs::path& shown) {
    if (!logging::enabled(logging::Level::Warn)) {
        return;
    }
    logging::warn(k_log_target, "{}",
                  tolmen::Tolmen::tolmen("auto_conf_include_added",
                                         {{"path", ::errors::path_text(shown)}, {"line", auto_conf_include_line()}}));
}

}  // namespace dorvane::files::config
