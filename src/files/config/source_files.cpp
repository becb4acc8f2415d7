/*
 * Clears a copy's data directory of the recovery state its source left: the signal files and the
 * recovery settings in the program's own configuration file. Both file functions open `files`
 * first, then work through it, and turn a failure into an error that names the path. The text
 * filter is separate and touches no file, so the rewrite can compare its result with what was
 * read.
 */
#include "files/config/source_files.hpp"

#include <filesystem>

#include "errors/try.hpp"

namespace dorvane::files::config {

namespace {

namespace fs = std::filesystem;

Error settings_error(ErrorKind kind, const char* key, const fs::path& path, ::errors::IoError cause) {
    return Error(kind, ::errors::Message::keyed(key, {{"path", ::errors::path_text(path)}}),
                 ::errors::share(std::move(cause)));
}

}  // namespace

std::string without_recovery_settings(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // `end` is moved past the line feed, so the slice carries it and a dropped line leaves no
        // blank one behind. From "a = 1\nrestore_command = 'x'\nb = 2" stays "a = 1\nb = 2"; the
        // last line, without a line feed, ends at the text's size.
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(start, end - start);
        start = end;
        const auto name = setting_name(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
        if (!name || !is_recovery_setting(*name)) {
            out += line;
        }
    }
    return out;
}

std::expected<void, Error> forget_source_signals(SettingsFiles& files, CopyCommand command) {
    const auto open = files.open();
    if (!open) {
        return std::unexpected(settings_error(ErrorKind::ConfigLoadError, "config_load_error", files.dir(), open.error()));
    }
    for (const std::string_view name : {RECOVERY_SIGNAL_FILE, STANDBY_SIGNAL_FILE}) {
        // A replica needs "standby.signal" to run as a standby, so it is left in place here.
        if (command == CopyCommand::Replica && name == STANDBY_SIGNAL_FILE) {
            continue;
        }
        // The first failure ends the loop, so "recovery.signal" may already be gone when an error
        // about "standby.signal" comes back.
        if (auto removed = files.remove(name); !removed) {
            return std::unexpected(settings_error(ErrorKind::ConfigWriteError, "config_write_error", files.dir() / name,
                                                  std::move(removed).error()));
        }
    }
    return {};
}

std::expected<void, Error> forget_source_auto_settings(SettingsFiles& files) {
    const fs::path path = files.dir() / AUTO_CONF_FILE;
    if (auto open = files.open(); !open) {
        return std::unexpected(settings_error(ErrorKind::ConfigLoadError, "config_load_error", path, open.error()));
    }
    auto read = files.read(AUTO_CONF_FILE);
    if (!read) {
        return std::unexpected(settings_error(ErrorKind::ConfigReadError, "config_read_error", path, read.error()));
    }
    if (!*read) {
        return {};
    }
    const std::string kept = without_recovery_settings(**read);
    // The filter only drops lines, so equal texts mean there was nothing to drop, and the file is
    // not written at all.
    if (kept == **read) {
        return {};
    }
    if (auto written = files.replace(AUTO_CONF_FILE, kept, 0600, true); !written) {
        return std::unexpected(settings_error(ErrorKind::ConfigWriteError, "config_write_error", path, written.error()));
    }
    return {};
}

}  // namespace dorvane::files::config
