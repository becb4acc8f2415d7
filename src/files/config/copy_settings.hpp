// What a copy's own configuration must be for the settings that `restore` and
// `replica` write to be the ones its server uses.
//
// The server reads "postgresql.conf" (which includes "nxd.auto.conf", which in turn
// includes a restore's "dorvane.conf") and then "postgresql.auto.conf", whose settings
// win. A copy carries the source's "postgresql.auto.conf": a primary that was once a
// standby keeps its old `primary_conninfo` there, a cluster restored by another tool
// or set up with ALTER SYSTEM its own `restore_command` or recovery target. Those
// settings are commented out, each under a line that says what did it and why, and
// nothing else of the file changes. A configuration that does not read
// "nxd.auto.conf" at all is given the line that does.
//
// The text functions are pure; the file functions work on a local directory (a
// restored data directory, or a private copy of a remote one's files) through its
// tree: a file is read only when it is a regular file with one name, and replaced
// whole and durably, keeping its mode.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/config/auto_conf_include.hpp"
#include "files/config/config.hpp"

namespace dorvane::files::config {

// The server's own automatic configuration file, read after "postgresql.conf".
inline constexpr std::string_view SERVER_AUTO_CONF_FILE = "postgresql.auto.conf";

// Whether `name` (any letter case) is a setting that decides where a server in
// recovery reads WAL (`restore_command`, `primary_conninfo`, `primary_slot_name`),
// where and how its recovery stops (the `recovery_target*` settings,
// `promote_trigger_file`, `recovery_min_apply_delay`) or what it runs on the archive
// and at the end (`archive_cleanup_command`, `recovery_end_command`).
[[nodiscard]] bool is_recovery_setting(std::string_view name);

// The name of the setting a configuration line sets, as written; none for a blank
// line, a comment, or anything else.
[[nodiscard]] std::optional<std::string> setting_name(std::string_view line);

struct CommentedOut {
    std::string text;
    // The settings commented out, in the order of their lines.
    std::vector<std::string> names;
};

// `text` with every line that sets a recovery setting commented out ("#" before it),
// the comment line `why` (without its "# ") above each. Every other line is kept
// byte for byte; nothing is commented out when `names` is empty.
[[nodiscard]] CommentedOut comment_out_recovery_settings(std::string_view text, std::string_view why);

// The text of "nxd.auto.conf" with exactly one line that includes "dorvane.conf" of
// `data_dir`, at its end, after every setting that file holds; every other line kept.
[[nodiscard]] std::string with_one_settings_include(std::string_view text, const std::filesystem::path& data_dir);

// The text of "postgresql.conf" made to read "nxd.auto.conf": the comment line `why`
// and `include_if_exists = 'nxd.auto.conf'` appended. None when a line of it already
// includes that file of `data_dir`.
[[nodiscard]] std::optional<std::string> reading_auto_conf(std::string_view text, const std::filesystem::path& data_dir,
                                                           std::string_view why);

// Comments out the recovery settings of "postgresql.auto.conf" among `files` (see
// `comment_out_recovery_settings`) and returns their names; a missing file, or one
// that is no regular file, is left alone.
[[nodiscard]] std::expected<std::vector<std::string>, Error> comment_out_recovery_overrides(SettingsFiles& files,
                                                                                          std::string_view why);

enum class AutoConfRead {
    Already,          // "postgresql.conf" includes "nxd.auto.conf"
    Added,            // it did not; the line is added
    NoConfiguration,  // no "postgresql.conf" that may be read and replaced
};

// Makes "postgresql.conf" among `files` read "nxd.auto.conf" of `data_dir`, the data
// directory as its server names it.
[[nodiscard]] std::expected<AutoConfRead, Error> make_auto_conf_read(SettingsFiles& files,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::string_view why);

// The command whose settings a copy is given.
enum class CopyCommand { Restore, Replica };

struct CopyConfiguration {
    std::vector<std::string> commented_out;
    AutoConfRead auto_conf = AutoConfRead::Already;
};

// Both steps for a copy made by `command`: its "postgresql.auto.conf" cleared of the
// settings that would override the command's, its "postgresql.conf" made to read
// "nxd.auto.conf". `files` and `data_dir` as for `make_auto_conf_read`.
[[nodiscard]] std::expected<CopyConfiguration, Error> settle_copy_configuration(SettingsFiles& files,
                                                                                const std::filesystem::path& data_dir,
                                                                                CopyCommand command);

// Logs what `settle_copy_configuration` changed in the data directory `data_dir` as
// the user finds it: the settings commented out (one warning), the line added.
void report_copy_configuration(const CopyConfiguration& done, const std::filesystem::path& data_dir);

// Logs the one warning of `comment_out_recovery_overrides` naming the settings and the
// file `shown` as the user finds it; nothing when `names` is empty.
void warn_recovery_overrides(const std::vector<std::string>& names, const std::filesystem::path& shown);

// Logs the warning that the line was added to `shown`.
void warn_auto_conf_include_added(const std::filesystem::path& shown);

}  // namespace dorvane::files::config
