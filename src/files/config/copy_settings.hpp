// What a copy's own configuration must be for the settings that `restore` and
// `replica` write to be the ones its server uses.
//
// The server reads "postgresql.conf" (which includes "nxd.auto.conf", which in turn
// includes a restore's "dorvane.conf"), with whatever it includes, and then
// "postgresql.auto.conf"; where a setting is set twice, the line read last wins. A
// copy carries the source's configuration: a primary that was once a standby keeps
// its old `primary_conninfo`, a cluster restored by another tool or set up with ALTER
// SYSTEM its own `restore_command` or recovery target, in "postgresql.auto.conf", in
// "postgresql.conf" after its include of "nxd.auto.conf", in a file or a directory it
// includes. Every such line that the server would take over the command's settings is
// commented out, under a line that says what did it and why, and nothing else of its
// file changes. A configuration that does not read "nxd.auto.conf" at all is given the
// line that does.
//
// The text functions are pure; the file functions work on the data directory through
// its `SettingsFiles` (a restore's target on this host or another, a new replica): a
// file is read only when it is a regular file with one name, and replaced whole and
// durably, keeping its mode.
#pragma once

#include <expected>
#include <filesystem>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/config/auto_conf_include.hpp"
#include "files/config/config.hpp"
#include "files/config/server_configuration.hpp"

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

// `text` with each line whose number (counted from 1) is among `lines` commented out
// ("#" before it), the comment line `why` (without its "# ") above each. Every other
// line is kept byte for byte.
[[nodiscard]] std::string comment_out_lines(std::string_view text, const std::set<std::size_t>& lines,
                                            std::string_view why);

// The lines among `settings` (in the order the server reads them) that set a recovery
// setting the server would take over those a command wrote into its own files
// ("nxd.auto.conf", "dorvane.conf"): every line of such a setting read after the
// command's last line of it, and every line of one the command does not set. A line
// read twice is named once.
[[nodiscard]] std::vector<SettingLine> overriding_settings(const std::vector<SettingLine>& settings);

// The text of "nxd.auto.conf" with exactly one line that includes "dorvane.conf" of
// `data_dir`, at its end, after every setting that file holds; every other line kept.
[[nodiscard]] std::string with_one_settings_include(std::string_view text, const std::filesystem::path& data_dir);

// The text of "postgresql.conf" made to read "nxd.auto.conf": the comment line `why`
// and `include_if_exists = 'nxd.auto.conf'` appended. None when a line of it already
// includes that file of `data_dir`.
[[nodiscard]] std::optional<std::string> reading_auto_conf(std::string_view text, const std::filesystem::path& data_dir,
                                                           std::string_view why);

// Comments out, in the files among `files`, the lines of `configuration` (read there)
// that `overriding_settings` names, each under the comment line `why`; returns them,
// each numbered as its file now numbers it.
[[nodiscard]] std::expected<std::vector<SettingLine>, Error> comment_out_overrides(
    SettingsFiles& files, const ServerConfiguration& configuration, std::string_view why);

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
enum class CopyCommand {
    Restore,
    // A restore of a copy that needs no recovery and is given no settings: its
    // configuration is not made to read them, but keeps none of its source's either.
    RestoreWithoutSettings,
    Replica,
};

struct CopyConfiguration {
    std::vector<SettingLine> commented_out;
    std::vector<UnreadInclude> unread;
    AutoConfRead auto_conf = AutoConfRead::Already;
};

// Both steps for a copy made by `command`: its "postgresql.conf" made to read
// "nxd.auto.conf", then its whole configuration, as its server reads it, cleared of
// the settings that would override the command's. `files` and `data_dir` as for
// `make_auto_conf_read`.
[[nodiscard]] std::expected<CopyConfiguration, Error> settle_copy_configuration(SettingsFiles& files,
                                                                                const std::filesystem::path& data_dir,
                                                                                CopyCommand command);

// Logs what `settle_copy_configuration` changed in the data directory `data_dir` as
// the user finds it, one warning each: the line added, every line commented out
// (naming its file and line), every include whose settings were not checked.
void report_copy_configuration(const CopyConfiguration& done, const std::filesystem::path& data_dir);

}  // namespace dorvane::files::config
