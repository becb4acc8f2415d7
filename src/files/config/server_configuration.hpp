// The configuration a server started on a data directory reads, read as it reads it:
// "postgresql.conf" with every file its `include` and `include_if_exists` lines name
// and every ".conf" file of the directories its `include_dir` lines name (in name
// order, names starting with "." left out), each read where its line stands, then
// "postgresql.auto.conf" the same way. Where one setting is set more than once, the
// line read last wins. Relative names are taken from the directory of the file that
// names them.
//
// Only what lies inside the data directory is read, through its `SettingsFiles`: an
// include naming a place outside it (the source's own data directory, "/etc"), or one
// that stands there as anything but a regular file or directory, is noted as unread
// rather than followed. As the server does, the reading stops ten includes deep.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/config/config.hpp"

namespace dorvane::files::config {

// One line that sets a setting, in the order the server reads it.
struct SettingLine {
    // Relative to the data directory.
    std::filesystem::path file;
    // Counted from 1.
    std::size_t line = 0;
    // As written.
    std::string name;
};

// An include line whose file or directory was not read.
struct UnreadInclude {
    std::filesystem::path file;
    std::size_t line = 0;
    // The name the line gives, as written.
    std::string names;
};

struct ServerConfiguration {
    std::vector<SettingLine> settings;
    std::vector<UnreadInclude> unread;
    // The text of every file read, by its path relative to the data directory.
    std::map<std::filesystem::path, std::string> texts;
};

// Reads the configuration among `files`, whose data directory the server names
// `data_dir` (absolute includes are compared with it).
[[nodiscard]] std::expected<ServerConfiguration, Error> read_server_configuration(
    SettingsFiles& files, const std::filesystem::path& data_dir);

// Reaches the directory of `files` before its files are read or written.
[[nodiscard]] std::expected<void, Error> open_settings_files(SettingsFiles& files);

// The text of the regular file `file` (relative to the data directory) among `files`;
// none when it is missing or anything else stands there.
[[nodiscard]] std::expected<std::optional<std::string>, Error> read_settings_file(SettingsFiles& files,
                                                                                 const std::filesystem::path& file);

// The lines of `text`, each without its line feed; a text ending in a line feed has
// no empty last line.
[[nodiscard]] std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace dorvane::files::config
