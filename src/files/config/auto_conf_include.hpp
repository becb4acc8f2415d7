// Whether a data directory's configuration reads "nxd.auto.conf", where a restore
// includes its recovery settings and a replica writes its primary's address. A server
// that does not read that file starts without them: a restored copy then refuses to
// start ("must specify restore_command"), a standby never connects. Only the plain
// "postgresql.conf" of the directory is looked at; files it includes in turn are not
// followed. And whether "nxd.auto.conf" in turn reads the recovery settings file
// "dorvane.conf", which a copy must then have.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/config/config.hpp"

namespace dorvane::files::config {

// The main configuration file of a data directory.
inline constexpr std::string_view MAIN_CONF_FILE = "postgresql.conf";

// The line a configuration needs to read "nxd.auto.conf".
[[nodiscard]] std::string auto_conf_include_line();

enum class IncludeKind {
    File,          // include: a file the server must find
    FileIfExists,  // include_if_exists: a file read when it is there
    Directory,     // include_dir: the ".conf" files of a directory, in name order
};

// An include directive of a configuration line, with the file or directory it names
// as written (unquoted).
struct IncludeDirective {
    IncludeKind kind;
    std::string value;
};

// The directive of one configuration line (any letter case, "=" optional, the value
// quoted or bare, a comment after it); none for any other line.
[[nodiscard]] std::optional<IncludeDirective> include_directive(std::string_view line);

// Whether one configuration line is an `include` or `include_if_exists` directive
// (any letter case, "=" optional, the value quoted or bare, a comment after it) whose
// file is `file_name` of the including file's directory: the bare name (or
// "./<file_name>"), or the absolute path of that file in `data_dir`.
[[nodiscard]] bool includes_file(std::string_view line, const std::filesystem::path& data_dir,
                                 std::string_view file_name);

// Whether the text of a configuration file holds such a line.
[[nodiscard]] bool text_includes(std::string_view text, const std::filesystem::path& data_dir,
                                 std::string_view file_name);

// Whether the configuration file `conf` holds such a line for `file_name` of
// `data_dir`; none when it cannot be read as a regular file (a link is not followed).
// Read line by line.
[[nodiscard]] std::optional<bool> file_includes(const std::filesystem::path& conf,
                                                const std::filesystem::path& data_dir, std::string_view file_name);

// The same for "nxd.auto.conf".
[[nodiscard]] bool includes_auto_conf(std::string_view line, const std::filesystem::path& data_dir);
[[nodiscard]] std::optional<bool> file_includes_auto_conf(const std::filesystem::path& conf,
                                                          const std::filesystem::path& data_dir);

// Warns at a backup, naming the line to add to `conf` (the cluster's, or the copy of
// it in the backup), when that file does not include "nxd.auto.conf" of `data_dir`:
// a restore or replica of the backup then adds it to the copy. Says nothing when the
// file cannot be read.
void warn_backup_without_auto_conf_include(const std::filesystem::path& conf, const std::filesystem::path& data_dir);


// Makes "dorvane.conf" of `dir` new and empty when "nxd.auto.conf" there includes it;
// says whether it did. A cluster that was itself restored carries that include line
// into every copy made of it, but no copy holds the settings file as it should be: a
// backup leaves it out, and a base backup brings the old restore's recovery settings
// along. A server whose configuration includes a missing file does not start; one
// that takes up an old recovery target stops, or promotes itself, at a point long
// past.
// `files` are those of the data directory (a target's, or `directory_files`).
[[nodiscard]] std::expected<bool, Error> reset_included_settings(std::shared_ptr<SettingsFiles> files);

}  // namespace dorvane::files::config
