/*
 * Keeps settings that came along with a copied data directory from overriding the ones the program
 * writes for it. settle_copy_configuration first has the main configuration file include
 * nxd.auto.conf where the command needs it, then reads the whole configuration, picks the recovery
 * settings outside the program's two files that would take effect, and turns their lines into
 * comments. That order matters, because the place of the include decides which settings are read
 * later and so win. The text functions work in memory, and files are changed through
 * SettingsFiles. What was done is handed back, for report_copy_configuration to log.
 */
#include "files/config/copy_settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "errors/try.hpp"
#include "files/config/auto_conf_include.hpp"
#include "files/config/server_configuration.hpp"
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

// A carriage return counts as blank, so a name followed by nothing but one still sets nothing.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A letter of the server's configuration names: ASCII letters, "_" and any byte of a
// multi-byte character.
bool is_name_start(char c) {
    // The cast is needed twice: std::isalpha is undefined for a negative char, and a signed char
    // would never reach 0x80.
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) != 0 || c == '_' || u >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Setting names compare without regard to case, so both the table lookup and the map keys of
// overriding_settings go through this.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

// The file name holds no quote or backslash, so it stands between the quotes without escape_value.
std::string include_settings_line() { return "include = '" + std::string(DORVANE_CONF_FILE) + "'"; }

// Replaces `file` (relative to the data directory) keeping its mode.
std::expected<void, Error> replace_text(SettingsFiles& files, const fs::path& file, const std::string& text) {
    // The joined path serves the error message alone; the write itself goes by the name relative
    // to the directory.
    const fs::path path = files.dir() / file;
    // Mode 0600 applies when there is no regular file whose mode could be kept.
    auto written = files.replace(file.native(), text, 0600, true);
    if (!written) {
        return std::unexpected(Error(ErrorKind::ConfigWriteError,
                                     ::errors::Message::keyed("config_write_error", {{"path", ::errors::path_text(path)}}),
                                     ::errors::share(std::move(written).error())));
    }
    return {};
}

}  // namespace

// The table is written in lower case, so the name is lowered before the search: "Restore_Command"
// matches.
bool is_recovery_setting(std::string_view name) {
    const std::string lowered = lower(name);
    return std::find(k_recovery_settings.begin(), k_recovery_settings.end(), lowered) != k_recovery_settings.end();
}

// Gives the name as spelled in the line, without lowering it. The "=" is optional, so "Port =
// 5432" and "Port 5432" both give "Port". The value is not examined beyond being there. An include
// directive passes the same test and its keyword comes back as a name, so callers must tell
// directives apart themselves.
std::optional<std::string> setting_name(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && is_blank(line[pos])) {
        ++pos;
    }
    // Blank lines, comment lines and lines starting with a digit or a quote end here.
    if (pos == line.size() || !is_name_start(line[pos])) {
        return std::nullopt;
    }
    const std::size_t start = pos;
    // Dots are accepted after the first character, so a qualified name such as "ext.option" comes
    // back whole.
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

std::string comment_out_lines(std::string_view text, const std::set<std::size_t>& lines, std::string_view why) {
    if (lines.empty()) {
        return std::string(text);
    }
    std::string out;
    const bool ends_with_newline = !text.empty() && text.back() == '\n';
    const auto all = lines_of(text);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (lines.contains(i + 1)) {
            out += "# ";
            append_line(out, why);
            out += '#';
        }
        out += all[i];
        // The last line gets a line feed just when the text ended with one.
        if (i + 1 < all.size() || ends_with_newline) {
            out += '\n';
        }
    }
    return out;
}

// Expects the settings in the order the server reads them, because the index decides which one
// wins. With restore_command at index 0 in the main file, 1 in nxd.auto.conf and 2 in another
// file, only the one at 2 is returned. A recovery setting that the program's files don't set is
// returned wherever it occurs.
std::vector<SettingLine> overriding_settings(const std::vector<SettingLine>& settings) {
    const auto own = [](const SettingLine& setting) {
        return setting.file == fs::path(AUTO_CONF_FILE) || setting.file == fs::path(DORVANE_CONF_FILE);
    };
    // Where each recovery setting is last set in the program's own files.
    std::map<std::string, std::size_t> last_own;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (own(settings[i]) && is_recovery_setting(settings[i].name)) {
            // Later indexes overwrite earlier ones, which leaves the last.
            last_own[lower(settings[i].name)] = i;
        }
    }
    std::vector<SettingLine> out;
    std::set<std::pair<fs::path, std::size_t>> seen;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const SettingLine& setting = settings[i];
        if (own(setting) || !is_recovery_setting(setting.name)) {
            continue;
        }
        const auto ours = last_own.find(lower(setting.name));
        const bool wins = ours == last_own.end() || i > ours->second;
        // A file included twice lists the same line twice, and it must be reported once. Winning
        // is tested first, so a losing occurrence is not marked as seen: with the program's
        // setting at index 2 and the line read at 1 and 3, the one at 3 still counts.
        if (wins && seen.emplace(setting.file, setting.line).second) {
            out.push_back(setting);
        }
    }
    return out;
}

// Dropping the old include lines and adding one at the end makes dorvane.conf read after
// everything else in this text.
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

// None means the text already includes nxd.auto.conf and needs no write. An existing include stays
// where it is, and settings read after it are left to comment_out_overrides.
std::optional<std::string> reading_auto_conf(std::string_view text, const fs::path& data_dir, std::string_view why) {
    for (const std::string_view line : lines_of(text)) {
        if (includes_auto_conf(line, data_dir)) {
            return std::nullopt;
        }
    }
    // Without the closing line feed, the added comment would run on from an unterminated last
    // line.
    std::string out = terminated(text);
    out += "# ";
    append_line(out, why);
    append_line(out, auto_conf_include_line());
    return out;
}

// Lines are grouped so that each file is replaced once, with all its changes. A failed replacement
// returns at once, and files replaced before it stay changed.
std::expected<std::vector<SettingLine>, Error> comment_out_overrides(SettingsFiles& files,
                                                                    const ServerConfiguration& configuration,
                                                                    std::string_view why) {
    std::map<fs::path, std::set<std::size_t>> by_file;
    for (const SettingLine& setting : overriding_settings(configuration.settings)) {
        by_file[setting.file].insert(setting.line);
    }
    std::vector<SettingLine> done;
    for (const auto& [file, lines] : by_file) {
        // The texts must hold every file named by a setting; a missing one makes at() throw.
        const std::string& text = configuration.texts.at(file);
        TRY(replace_text(files, file, comment_out_lines(text, lines, why)));
        // Each line as the file now numbers it: below the comment lines put above it
        // and above itself.
        const auto all = lines_of(text);
        std::size_t above = 0;
        for (const std::size_t line : lines) {
            above += 1;
            done.push_back(SettingLine{file, line + above, setting_name(all[line - 1]).value_or(std::string())});
        }
    }
    return done;
}

// Without a main configuration file nothing is created, and the caller learns that from the
// result.
std::expected<AutoConfRead, Error> make_auto_conf_read(SettingsFiles& files, const fs::path& data_dir,
                                                       std::string_view why) {
    const fs::path file(MAIN_CONF_FILE);
    TRY(open_settings_files(files));
    const auto text = TRY(read_settings_file(files, file));
    if (!text) {
        return AutoConfRead::NoConfiguration;
    }
    const auto reading = reading_auto_conf(*text, data_dir, why);
    if (!reading) {
        return AutoConfRead::Already;
    }
    TRY(replace_text(files, file, *reading));
    return AutoConfRead::Added;
}

std::expected<CopyConfiguration, Error> settle_copy_configuration(SettingsFiles& files, const fs::path& data_dir,
                                                                CopyCommand command) {
    CopyConfiguration done;
    // First the place where the server reads the command's settings, which decides
    // what is read after them.
    if (command != CopyCommand::RestoreWithoutSettings) {
        done.auto_conf = TRY(make_auto_conf_read(
            files, data_dir,
            command == CopyCommand::Restore
                ? "Added by dorvane restore: the recovery settings of this copy are in nxd.auto.conf."
                : "Added by dorvane replica: the standby settings of this copy are in nxd.auto.conf."));
    }
    // Read after the include was added, so that the settings of nxd.auto.conf take their place in
    // the order. The texts read here are also the ones written back, so an earlier reading would
    // undo the added include.
    const ServerConfiguration configuration = TRY(read_server_configuration(files, data_dir));
    const char* why = "";
    switch (command) {
        case CopyCommand::Restore:
            why = "Commented out by dorvane restore: it would override the recovery settings of this restore "
                  "(nxd.auto.conf, dorvane.conf).";
            break;
        case CopyCommand::RestoreWithoutSettings:
            why = "Commented out by dorvane restore: a recovery setting of the cluster this copy was made of.";
            break;
        case CopyCommand::Replica:
            why = "Commented out by dorvane replica: it would override the standby settings of this replica "
                  "(nxd.auto.conf).";
            break;
    }
    done.commented_out = TRY(comment_out_overrides(files, configuration, why));
    // Includes that could not be read are passed on, since settings in them were not checked.
    done.unread = configuration.unread;
    return done;
}

void report_copy_configuration(const CopyConfiguration& done, const fs::path& data_dir) {
    // Returns before any message is built when warnings are off.
    if (!logging::enabled(logging::Level::Warn)) {
        return;
    }
    if (done.auto_conf == AutoConfRead::Added) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("auto_conf_include_added",
                                             {{"path", ::errors::path_text(data_dir / MAIN_CONF_FILE)},
                                              {"line", auto_conf_include_line()}}));
    }
    for (const SettingLine& setting : done.commented_out) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("recovery_setting_commented_out",
                                             {{"path", ::errors::path_text(data_dir / setting.file)},
                                              {"line", std::to_string(setting.line)},
                                              {"name", setting.name}}));
    }
    for (const UnreadInclude& include : done.unread) {
        logging::warn(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("recovery_settings_not_checked",
                                             {{"path", ::errors::path_text(data_dir / include.file)},
                                              {"line", std::to_string(include.line)},
                                              {"names", include.names}}));
    }
}

}  // namespace dorvane::files::config
