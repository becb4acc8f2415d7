// Server configuration files that the program edits: the recovery settings of a
// restored data directory ("dorvane.conf", included from "nxd.auto.conf") and the
// standby settings of a new replica ("nxd.auto.conf").
//
// A `VConfig` holds one file's path and its whole text. Settings are appended to the
// text in memory, each on a line of its own, with its value quoted for the server's
// configuration syntax here and nowhere else: callers pass raw values. A value that
// cannot stand on one line (a line feed, a carriage return or a NUL) is refused and
// the text is left as it was. `save` replaces the file whole and durably: the new
// text goes to a temporary file beside it, which is synced and renamed over it, so a
// crash leaves either the old or the new file, never a truncated one.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::restore::pitr_utils {
struct PitrTarget;
struct PitrSettings;
}  // namespace dorvane::subcommands::restore::pitr_utils

namespace dorvane::fs_utils {
class TargetTree;
}

namespace dorvane::files::config {

enum class ErrorKind {
    ConfigLoadError,
    ConfigReadError,
    ConfigWriteError,
    ConfigFlushError,
    PgConfigCreateError,
    // A value that cannot be written on one configuration line.
    ConfigValueError,
};

using Error = ::errors::Error<ErrorKind>;

class SettingsFiles;

// The password file that a replica made with a known password connects with, in its
// own data directory.
inline constexpr std::string_view REPLICA_PASSWORD_FILE = "dorvane.pgpass";

// The server's automatic configuration file, into which a restore writes the include
// line and a replica its standby settings.
inline constexpr std::string_view AUTO_CONF_FILE = "nxd.auto.conf";
// The program's own file with the recovery settings of a restore.
inline constexpr std::string_view DORVANE_CONF_FILE = "dorvane.conf";

// A set of server settings: names are unique, and nothing may rely on the order in
// which they are written.
class ConfigOptions {
public:
    using Map = std::map<std::string, std::string>;

    // An empty set, to be filled with `append`.
    ConfigOptions() = default;
    // A set holding one setting.
    ConfigOptions(std::string name, std::string value);

    [[nodiscard]] static ConfigOptions new_(std::string name, std::string value) {
        return ConfigOptions(std::move(name), std::move(value));
    }

    // The settings of a restore's recovery options: the companion settings of the
    // target first, then the target's own setting; empty when no option gives one.
    [[nodiscard]] static ConfigOptions from_pitr(const subcommands::restore::pitr_utils::PitrTarget& target,
                                                 const subcommands::restore::pitr_utils::PitrSettings& settings);

    // Adds a setting, replacing the value of one of the same name.
    void append(std::string name, std::string value);

    // Whether every value can be written on one line of the file `path` (named by the
    // error): a line feed, a carriage return or a NUL gives `ConfigValueError`.
    [[nodiscard]] std::expected<void, Error> check(const std::filesystem::path& path) const;

    [[nodiscard]] const Map& options() const { return options_; }

private:
    Map options_;
};

// The fields of the connection options that go into `primary_conninfo`. The password
// is deliberately not among them: it never reaches a configuration file.
struct PrimaryConnection {
    std::optional<std::string> user;
    std::optional<std::string> host;
    // The port text as given, a comma-separated list included.
    std::optional<std::string> port;
    std::optional<std::string> dbname;
};

// The password file the standby is pointed at: `PGPASSFILE` when set, else ".pgpass"
// in `HOME` when that is set, else none.
[[nodiscard]] std::optional<std::filesystem::path> password_file_path(const std::optional<std::string>& pgpassfile,
                                                                      const std::optional<std::string>& home);

// The one line of a password file that gives `password` to `user` ("*" when none) on
// every host, port and database, with ":" and "\\" inside the user name and the
// password escaped by a backslash, as libpq reads the file.
[[nodiscard]] std::string password_file_entry(const std::optional<std::string>& user, std::string_view password);

// Writes the password file of a replica into `dir` (which must be absolute, as the
// file is named by this path in the connection text) and syncs it and `dir`. The
// file is made new with mode 0600 and never through a link: whatever stood at its
// name (a file that came with the base backup) is removed first. A password that
// cannot stand on one line is refused. Failures are `ConfigWriteError` (or
// `ConfigValueError`) naming the file, never the password.
[[nodiscard]] std::expected<std::filesystem::path, Error> write_password_file(const std::filesystem::path& dir,
                                                                             const std::optional<std::string>& user,
                                                                             std::string_view password);
// The same into `files` (whose directory must be absolute).
[[nodiscard]] std::expected<std::filesystem::path, Error> write_password_file(SettingsFiles& files,
                                                                             const std::optional<std::string>& user,
                                                                             std::string_view password);

// The raw (not yet configuration-quoted) connection text of `primary_conninfo`.
[[nodiscard]] std::string primary_conninfo(const PrimaryConnection& connection,
                                           const std::optional<std::filesystem::path>& password_file);

// The set holding the one setting `primary_conninfo`, with the password file taken
// from the process's environment.
[[nodiscard]] ConfigOptions primary_conninfo_options(const PrimaryConnection& connection);

// A value in the server's configuration-file quoting, without the enclosing quotes:
// every single quote and every backslash doubled.
[[nodiscard]] std::string escape_value(std::string_view value);

// The directory whose settings files are read and written: a data directory through
// the door of its target (its tree, or the link of a remote restore). Names are
// relative to it and may lie in its subdirectories. Each file is read only when it is
// a regular file with one name, and replaced whole: nothing found at a name is
// followed, written through or waited on.
class SettingsFiles {
public:
    virtual ~SettingsFiles() = default;

    // The directory as messages name it.
    [[nodiscard]] virtual const std::filesystem::path& dir() const = 0;
    // Reaches the directory before a file of it is read or written: a directory named
    // by its path is opened anew each time, a target's door is open already.
    [[nodiscard]] virtual ::sys::Result<void> open() = 0;
    // The text of the regular file `name`: none when it is missing or anything else
    // stands there, which a replacement then replaces.
    [[nodiscard]] virtual ::sys::Result<std::optional<std::string>> read(std::string_view name) = 0;
    // Whether anything stands at `name` (a link is not followed).
    [[nodiscard]] virtual ::sys::Result<bool> exists(std::string_view name) = 0;
    // The names of the entries of the directory `name` (relative, as every name here)
    // that are no directories: none when it is missing or anything else stands there.
    [[nodiscard]] virtual ::sys::Result<std::optional<std::vector<std::string>>> list(std::string_view name) = 0;
    // Replaces `name` whole and durably with `content`, made with `mode` (less the
    // file-creation mask), or with the mode of the regular file it replaces when
    // `keep_mode` is set.
    [[nodiscard]] virtual ::sys::Result<void> replace(std::string_view name, std::string_view content, mode_t mode,
                                                      bool keep_mode) = 0;
    // Removes whatever non-directory stands at `name` (a link is removed, not
    // followed); nothing there is no error.
    [[nodiscard]] virtual ::sys::Result<void> remove(std::string_view name) = 0;
};

// The settings files of the local directory `dir`, reached through a tree opened on
// it at each `open` (a link naming `dir` is followed: the caller chose that path).
[[nodiscard]] std::shared_ptr<SettingsFiles> directory_files(const std::filesystem::path& dir);
// Those of the tree's root; with `widest`, every file written gets the mode asked for
// (or the replaced file's) within `widest`, whatever the file-creation mask.
[[nodiscard]] std::shared_ptr<SettingsFiles> tree_files(std::shared_ptr<fs_utils::TargetTree> tree,
                                                        std::optional<mode_t> widest = std::nullopt);

class VConfig {
public:
    // Reads the file `file_name` in `dir`, or creates it empty when it cannot be
    // examined (logging "create_file_msg" unless `quiet`).
    [[nodiscard]] static std::expected<VConfig, Error> load_or_create(const std::filesystem::path& dir,
                                                                      std::string_view file_name, bool quiet);
    [[nodiscard]] static std::expected<VConfig, Error> load_or_create(std::shared_ptr<SettingsFiles> files,
                                                                      std::string_view file_name, bool quiet);

    // Starts the file `file_name` in `dir` anew: whatever it held is dropped on disk at
    // once, and the returned text is empty. A restore writes its own settings file
    // this way, so that one that came inside the backup never carries over.
    [[nodiscard]] static std::expected<VConfig, Error> create(const std::filesystem::path& dir,
                                                              std::string_view file_name, bool quiet);
    [[nodiscard]] static std::expected<VConfig, Error> create(std::shared_ptr<SettingsFiles> files,
                                                              std::string_view file_name, bool quiet);

    // Leaves "nxd.auto.conf" in `dir` (made when missing) with one line that includes
    // "dorvane.conf", at its end: an include line already there moves to the end, and
    // every other line stays. Saves the file.
    [[nodiscard]] static std::expected<void, Error> write_include(const std::filesystem::path& dir, bool quiet);
    [[nodiscard]] static std::expected<void, Error> write_include(std::shared_ptr<SettingsFiles> files, bool quiet);

    // Appends one line per setting to the text in memory. When any value cannot be
    // written the whole set is refused and the text is unchanged.
    [[nodiscard]] std::expected<void, Error> write_options(ConfigOptions options);

    // Appends the `primary_conninfo` setting made from `connection`. With a password,
    // the password goes into a password file of its own beside this file
    // (`write_password_file`), which the setting names; without one, the setting names
    // the password file of the environment (`password_file_path`).
    [[nodiscard]] std::expected<void, Error> write_primary_connection_info(
        const PrimaryConnection& connection, const std::optional<std::string>& password = std::nullopt);

    // Replaces the file with the text in memory, durably, keeping the mode (and, where
    // the process may, the owner) of the file it replaces.
    [[nodiscard]] std::expected<void, Error> save() const;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const std::string& content() const { return content_; }

private:
    VConfig(std::shared_ptr<SettingsFiles> files, std::string_view name, std::string content);

    std::shared_ptr<SettingsFiles> files_;
    std::string name_;
    std::filesystem::path path_;
    std::string content_;
};

// The standby settings of a new replica: "nxd.auto.conf" of `dir` loaded (or made
// empty), `primary_conninfo` appended (with its password file when `password` is
// given), then `primary_slot_name` when `slot_name` is given, and the file saved.
[[nodiscard]] std::expected<void, Error> write_replica_config(const std::filesystem::path& dir,
                                                              const PrimaryConnection& connection,
                                                              const std::optional<std::string>& password,
                                                              const std::optional<std::string>& slot_name);
[[nodiscard]] std::expected<void, Error> write_replica_config(std::shared_ptr<SettingsFiles> files,
                                                              const PrimaryConnection& connection,
                                                              const std::optional<std::string>& password,
                                                              const std::optional<std::string>& slot_name);

}  // namespace dorvane::files::config
