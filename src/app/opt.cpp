// The command line of the program, declared with CLI11.
//
// Each subcommand declares its options on its own CLI11 app and returns a reader
// that fills its option structure from the parsed results, so the structures stay
// plain data. Value checks that the parser reports (value sets, numbers, OLD=NEW,
// the rate limit) are validators here.
#include "app/opt.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <algorithm>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/connection_text.hpp"
#include "decimal.hpp"

namespace dorvane::app::opt {

namespace {

namespace backup = subcommands::backup;
namespace restore = subcommands::restore;
namespace validate = subcommands::validate;
namespace remove = subcommands::remove;

constexpr const char* k_release = "0.1.0";
constexpr const char* k_about = "A utility to make and control backups of NXD database";
constexpr const char* k_support_address = "support@dorvane.example";

constexpr const char* k_max_rate_help =
    "maximum transfer rate to transfer data directory (in kB/s, or use suffix \"k\" or \"M\") "
    "[from 32 kB/s to 1024 MB/s]";
constexpr const char* k_backup_max_rate_note = "; limits a streamed backup only, not with --direct";
constexpr const char* k_compress_level_help = "Deprecated, has no effect (the level is fixed)";
constexpr const char* k_max_rate_with_direct =
    "it limits the transfer rate of a streamed backup only and cannot be used with --direct, which copies the "
    "data directory itself; leave out one of the two";
constexpr const char* k_remove_what =
    "One of -i,--identifier (the backups to remove) and --prune (all backups) is required";
constexpr const char* k_slot_name_help =
    "Create replication slot for wal streaming. If this option is not specified, then a temporary "
    "replication slot is used";
constexpr const char* k_tablespace_mapping_help =
    "Maps tablespaces to their new locations ex: -T /old/path=/new/path";
constexpr const char* k_threads_help = "Override the number of threads [0 or unset - auto]";

using Reader = std::function<Command()>;

// ---- values ---------------------------------------------------------------------------

using decimal::parse_unsigned;

CLI::Validator unsigned_validator(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            auto value = parse_unsigned(text, max);
            return value ? std::string() : fmt::format("invalid value '{}': {}", text, value.error());
        },
        "");
}

// OLD=NEW, as the tablespaces module reads it.
std::optional<subcommands::TablespaceMapping> parse_tablespace_mapping(std::string_view text) {
    auto map = subcommands::TablespaceMapping::from_str(text);
    return map ? std::optional<subcommands::TablespaceMapping>(std::move(*map)) : std::nullopt;
}

CLI::Validator tablespace_mapping_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return parse_tablespace_mapping(text) ? std::string() : std::string("Incorrect option argument format");
        },
        "");
}

// What a refused connection text is shown as: with its password masked, or not at all
// when it cannot be read well enough to find the password.
std::string shown_connection_text(std::string_view text) {
    const auto masked = client::masked_connection_text(text);
    return masked ? fmt::format(" ({})", *masked) : std::string();
}

CLI::Validator port_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto ports = client::parse_ports(text);
            if (ports) {
                return {};
            }
            if (client::holds_user_password(text)) {
                // A password given where a port belongs is not repeated.
                return fmt::format("a port is expected, not a connection string{}", shown_connection_text(text));
            }
            return fmt::format("invalid port '{}': {}", text, ports.error());
        },
        "");
}

// Refuses a text that `holds_settings` finds settings in, where `expected` alone
// belongs, with its password masked; `rest` says where the other settings go.
CLI::Validator settings_refused(bool (*holds_settings)(std::string_view), std::string expected, std::string rest) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (!holds_settings(text)) {
                return {};
            }
            return fmt::format("{} expected, not a connection string{}; give {} and the password with "
                               "DORVANE_PASSWORD, -W or a password file",
                               expected, shown_connection_text(text), rest);
        },
        "");
}

// `--db-name` names a database; `--host` hosts and socket directories.
CLI::Validator db_name_validator() {
    return settings_refused(&client::is_connection_string, "a database name is",
                            "the host with -h, the port with -p, the user with -u");
}

CLI::Validator host_validator() {
    return settings_refused(&client::is_host_with_settings, "host names or socket directories are",
                            "the port with -p, the user with -u, the database with --db-name");
}

// `--user` names a role: an address with a password in it is refused.
CLI::Validator user_validator() {
    return settings_refused(&client::holds_user_password, "a user name is",
                            "the host with -h, the port with -p, the database with --db-name");
}

CLI::Validator max_rate_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto rate = remote::MaxRate::from_str(text);
            return rate ? std::string() : rate.error();
        },
        "");
}

// ---- declaring ------------------------------------------------------------------------

CLI::Option* option(CLI::App& app, const std::string& names, const std::string& value_name,
                    const std::string& help) {
    return app.add_option(names, help)->type_name("<" + value_name + ">")->expected(1);
}

CLI::Option* flag(CLI::App& app, const std::string& names, const std::string& help) {
    return app.add_flag(names, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A single option may be given at most once; a repeatable one collects every value.
CLI::Option* once(CLI::Option* opt) { return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw); }
CLI::Option* repeatable(CLI::Option* opt) {
    return opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
}

// ---- reading --------------------------------------------------------------------------

std::optional<std::string> text(const CLI::Option* opt) {
    if (opt->count() == 0 || opt->results().empty()) {
        return std::nullopt;
    }
    return opt->results().front();
}

std::string required_text(const CLI::Option* opt) { return text(opt).value_or(std::string()); }

std::optional<std::filesystem::path> path(const CLI::Option* opt) {
    auto value = text(opt);
    return value ? std::optional<std::filesystem::path>(*value) : std::nullopt;
}

bool is_set(const CLI::Option* opt) { return opt->count() > 0; }

template <class T>
std::optional<T> number(const CLI::Option* opt) {
    auto value = text(opt);
    if (!value) {
        return std::nullopt;
    }
    // The validator has accepted the text already.
    return static_cast<T>(parse_unsigned(*value, std::numeric_limits<T>::max()).value_or(0));
}

std::optional<remote::MaxRate> max_rate(const CLI::Option* opt) {
    auto value = text(opt);
    if (!value) {
        return std::nullopt;
    }
    auto rate = remote::MaxRate::from_str(*value);
    return rate ? std::optional<remote::MaxRate>(*rate) : std::nullopt;
}

std::optional<std::vector<subcommands::TablespaceMapping>> tablespace_mappings(const CLI::Option* opt) {
    if (opt->count() == 0) {
        return std::nullopt;
    }
    std::vector<subcommands::TablespaceMapping> maps;
    for (const auto& value : opt->results()) {
        if (auto map = parse_tablespace_mapping(value)) {
            maps.push_back(std::move(*map));
        }
    }
    return maps;
}

backup::WalMethod wal_method(const CLI::Option* opt) {
    // The value set is matched without regard to case.
    std::string value = text(opt).value_or("stream");
    for (char& c : value) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (value == "none") return backup::WalMethod::None;
    if (value == "fetch") return backup::WalMethod::Fetch;
    return backup::WalMethod::Stream;
}

// ---- shared groups --------------------------------------------------------------------

std::function<Param()> declare_param(CLI::App& app) {
    auto* verbose = flag(app, "-v,--verbose", "Display debug messages")->group("Param");
    auto* progress = flag(app, "-P,--progress", "Show progress information")->group("Param");
    return [=] { return Param{is_set(verbose), is_set(progress)}; };
}

std::function<client::ConnectionOptions()> declare_connection_options(CLI::App& app) {
    const std::string group = "ConnectionOptions";
    auto* host = once(option(app, "-h,--host", "HOST",
                             "The host to connect to.\n\n"
                             "If the host starts with a `/` character it is treated as the path to the directory "
                             "containing Unix domain sockets. Otherwise, it is treated as a hostname. Multiple hosts "
                             "can be specified, separated by commas. Each host will be tried in turn when "
                             "connecting."))
                     ->envname("DORVANE_HOST")
                     ->check(host_validator())
                     ->group(group);
    auto* user = once(option(app, "-u,--user", "USER", "The username to authenticate with [unset - nxd]"))
                     ->envname("DORVANE_USER")
                     ->check(user_validator())
                     ->group(group);
    auto* port = once(option(app, "-p,--port", "PORT",
                             "The port to connect to. Multiple ports can be specified, separated by commas.\n\n"
                             "The number of ports must be either 1, in which case it will be used for all hosts, or "
                             "the same as the number of hosts. Defaults to 5432 if omitted. Each port is a whole "
                             "number from 1 to 65535; any other text is refused."))
                     ->envname("DORVANE_PORT")
                     ->check(port_validator())
                     ->group(group);
    auto* db_name = once(option(app, "--db-name", "DB_NAME",
                                "The name of the database to connect to. In some cases defaults to the username"))
                        ->envname("DORVANE_DBNAME")
                        ->check(db_name_validator())
                        ->group(group);
    auto* password = once(option(app, "-W,--password", "PASSWORD", "The password to authenticate with"))
                         ->envname("DORVANE_PASSWORD")
                         ->group(group);
    auto* no_password = flag(app, "-w,--no-password", "Never prompt for password")->group(group);
    no_password->excludes(password);
    return [=] {
        return client::ConnectionOptions{text(host),     text(user),     text(port),
                                         text(db_name), text(password), is_set(no_password)};
    };
}

CLI::Option* backups_dir(CLI::App& app, const std::string& help) {
    return once(option(app, "-B,--backups-dir", "CATALOG_DIR", help))->envname("BACKUPS_DIR")->required();
}

CLI::Option* wal_method_option(CLI::App& app) {
    return once(option(app, "-X,--wal-method", "WAL_METHOD",
                       "Include required WAL files with specified method: stream (the default) streams the WAL "
                       "over a second connection while the copy runs; fetch has the server send the WAL written "
                       "during the copy inside it at its end; none takes no WAL, and the copy can then be "
                       "started only with WAL from an archive (see backup-wal)"))
        ->check(CLI::IsMember({"none", "fetch", "stream"}, CLI::ignore_case))
        ->default_str("stream");
}

// ---- subcommands ----------------------------------------------------------------------

Reader declare_backup(CLI::App& app) {
    auto* database_dir = once(option(app, "-D,--database-dir", "DATABASE_DIR",
                                     "Absolute path to the PGDATA directory"))
                             ->envname("PGDATA");
    auto* catalog_dir = backups_dir(app, "Absolute path to the backups directory");
    auto* incremental = flag(app, "-i,--incremental", "Make incremental backup");
    auto* from = once(option(app, "-F,--from", "FROM",
                                 "Identifier of the parent backup of an incremental backup [unset - the newest backup]"))
                     ->needs(incremental);
    auto* compress = flag(app, "-c,--compress", "Compress a backup");
    auto* compress_level = once(option(app, "--compress-level", "COMPRESS_LEVEL", k_compress_level_help))
                               ->check(unsigned_validator(UINT8_MAX));
    auto* jobs = once(option(app, "-j,--threads", "JOBS", k_threads_help))->check(unsigned_validator(UINT64_MAX));
    auto* fast_checkpoint = flag(app, "-f,--fast-checkpoint", "Request a fast checkpoint");
    auto* direct = flag(app, "--direct", "Use direct copy of database files")
                       ->needs(database_dir)
                       ->excludes(incremental);
    auto* slot_name = once(option(app, "-S,--slotname", "SLOT_NAME", k_slot_name_help));
    auto* rate = once(option(app, "-r,--max-rate", "MAX_RATE", std::string(k_max_rate_help) + k_backup_max_rate_note))->check(max_rate_validator());
    auto* wal = wal_method_option(app);
    auto* skip_broken = flag(app, "--skip-broken", "Skip backups with an Error status in chain");
    auto* comment = once(option(app, "-C,--comment", "COMMENT", "Set a comment for the backup"));
    auto connection = declare_connection_options(app);
    auto param = declare_param(app);
    // The limit applies to what the server sends; a direct backup reads the data
    // directory itself, so the limit would be silently ignored.
    app.callback([=] {
        if (is_set(rate) && is_set(direct)) {
            throw CLI::ValidationError("--max-rate", k_max_rate_with_direct);
        }
    });
    return [=]() -> Command {
        backup::BackupOpt o;
        o.database_dir = path(database_dir);
        o.catalog_dir = required_text(catalog_dir);
        o.incremental = is_set(incremental);
        o.from = text(from);
        o.compress = is_set(compress);
        o.compress_level = number<std::uint8_t>(compress_level);
        o.jobs = number<std::uint64_t>(jobs);
        o.fast_checkpoint = is_set(fast_checkpoint);
        o.direct = is_set(direct);
        o.slot_name = text(slot_name);
        o.max_rate = max_rate(rate);
        o.wal_method = wal_method(wal);
        o.skip_broken = is_set(skip_broken);
        o.comment = text(comment);
        o.connection_options = connection();
        o.param = param();
        return o;
    };
}

Reader declare_replica(CLI::App& app) {
    auto* database_dir = once(option(app, "-D,--database-dir", "DATABASE_DIR",
                                     "Absolute path to the PGDATA directory"))
                             ->envname("PGDATA")
                             ->required();
    auto* slot_name = once(option(app, "-S,--slotname", "SLOT_NAME", k_slot_name_help));
    auto* rate = once(option(app, "-r,--max-rate", "MAX_RATE", k_max_rate_help))->check(max_rate_validator());
    auto* fast_checkpoint = flag(app, "-f,--fast-checkpoint", "Request a fast checkpoint");
    auto* wal = wal_method_option(app);
    auto* mapping = repeatable(option(app, "-T,--tablespace-mapping", "TABLESPACE_MAPPING",
                                      k_tablespace_mapping_help))
                        ->check(tablespace_mapping_validator());
    auto connection = declare_connection_options(app);
    auto param = declare_param(app);
    return [=]() -> Command {
        backup::replica::ReplicaBackupOpt o;
        o.database_dir = required_text(database_dir);
        o.slot_name = text(slot_name);
        o.max_rate = max_rate(rate);
        o.fast_checkpoint = is_set(fast_checkpoint);
        o.wal_method = wal_method(wal);
        o.tablespace_mapping = tablespace_mappings(mapping);
        o.connection_options = connection();
        o.param = param();
        return o;
    };
}

Reader declare_restore(CLI::App& app) {
    auto* catalog_dir = backups_dir(app, "Backups directory");
    auto* identifier =
        once(option(app, "-i,--identifier", "IDENTIFIER", "Identifier of the backup to restore from"))->required();
    auto* database_dir = once(option(app, "-D,--database-dir", "DATABASE_DIR", "Path to the empty PGDATA directory"))
                             ->envname("PGDATA")
                             ->required();
    auto* connection = once(option(app, "-C,--connection", "CONNECTION", "SSH connection to the host that receives the restore, as [user[:password]@]host[:port]; "
                                                  "-D and --wal-directory are then paths on that host. Without it the restore is local"));
    auto* mapping = repeatable(option(app, "-T,--tablespace-mapping", "TABLESPACE_MAPPING",
                                      k_tablespace_mapping_help))
                        ->check(tablespace_mapping_validator());
    auto* jobs = once(option(app, "-j,--threads", "JOBS", k_threads_help))->check(unsigned_validator(UINT64_MAX));
    auto* wal_directory = once(option(app, "--wal-directory", "WAL_DIRECTORY",
                                      "The directory that holds the WAL archive in its `wal` subdirectory (the -B given to "
                                      "`backup-wal`), not the `wal` directory itself. When not set, it defaults to "
                                      "`<catalog_dir>`, where `<catalog_dir>` is the value of the `--backups-dir` option"));
    auto* no_checksum = flag(app, "--no-checksum", "Skip calculation of backup checksum");

    const std::string target_group = "PitrTarget";
    auto* immediate =
        flag(app, "--immediate", "'immediate' target to end recovery as soon as a consistent state is reached")
            ->group(target_group);
    auto* target_name = once(option(app, "--target-name", "TARGET_NAME",
                                    "The named restore point to which recovery will proceed"))
                            ->group(target_group);
    auto* target_time = once(option(app, "--target-time", "TARGET_TIME",
                                    "The timestamp up to which recovery will proceed: \"YYYY-MM-DD HH:MM:SS\", "
                                    "optionally with a fraction of the second (\".5\") and a UTC offset "
                                    "(\"+03\", \"+03:00\"); without an offset it is local time. RFC 3339 and "
                                    "RFC 2822 texts are accepted too"))
                            ->group(target_group);
    auto* target_xid = once(option(app, "--target-xid", "TARGET_XID",
                                   "The transaction ID up to which recovery will proceed"))
                           ->group(target_group);
    auto* target_lsn = once(option(app, "--target-lsn", "TARGET_LSN",
                                   "The WAL LSN up to which recovery will proceed"))
                           ->group(target_group);
    // The recovery targets exclude one another.
    const std::vector<CLI::Option*> targets{immediate, target_name, target_time, target_xid, target_lsn};
    for (auto* a : targets) {
        for (auto* b : targets) {
            if (a != b) {
                a->excludes(b);
            }
        }
    }

    const std::string settings_group = "PitrSettings";
    auto* inclusive = once(option(app, "--inclusive", "INCLUSIVE",
                                  "just after the specified recovery target (on), just before the recovery target "
                                  "(off)"))
                          ->check(CLI::IsMember({"on", "off"}))
                          ->group(settings_group);
    auto* timeline = once(option(app, "--timeline", "TIMELINE", "'current', 'latest', or timeline ID"))
                         ->group(settings_group);
    auto* action = once(option(app, "--action", "ACTION", "'pause', 'promote', 'shutdown'"))->group(settings_group);
    auto param = declare_param(app);
    return [=]() -> Command {
        restore::RestoreOpt o;
        o.catalog_dir = required_text(catalog_dir);
        o.identifier = required_text(identifier);
        o.database_dir = required_text(database_dir);
        o.connection = text(connection);
        o.tablespace_mapping = tablespace_mappings(mapping);
        o.jobs = number<std::uint64_t>(jobs);
        o.wal_directory = path(wal_directory);
        o.no_checksum = is_set(no_checksum);
        o.pitr_target = restore::pitr_utils::PitrTarget{is_set(immediate), text(target_name), text(target_time),
                                                        text(target_xid), text(target_lsn)};
        if (auto value = text(inclusive)) {
            o.pitr_settings.inclusive =
                *value == "on" ? restore::pitr_utils::InclusiveSwitch::On : restore::pitr_utils::InclusiveSwitch::Off;
        }
        o.pitr_settings.timeline = text(timeline);
        o.pitr_settings.action = text(action);
        o.param = param();
        return o;
    };
}

Reader declare_remove(CLI::App& app) {
    auto* catalog_dir = backups_dir(app, "Absolute path to the backups directory");
    auto* identifier = repeatable(option(app, "-i,--identifier", "IDENTIFIER",
                                         "Identifier of the backup to delete (deletes it and later incremental "
                                         "backups in its chain if there are any)"));
    auto* single =
        flag(app, "-s,--single", "Delete single backup even if it is a part of a chain [can cause serious problems]");
    auto* yes = flag(app, "-y,--yes", "Don't ask before deleting");
    auto* prune = flag(app, "--prune", "Delete all backups");
    auto param = declare_param(app);
    // Without either, the command would have nothing to remove and would say only that.
    app.callback([=] {
        if (!is_set(identifier) && !is_set(prune)) {
            throw CLI::RequiredError(k_remove_what, CLI::ExitCodes::RequiredError);
        }
    });
    return [=]() -> Command {
        remove::RemoveOpt o;
        o.catalog_dir = required_text(catalog_dir);
        o.identifier = identifier->results();
        o.single = is_set(single);
        o.yes = is_set(yes);
        o.prune = is_set(prune);
        o.param = param();
        return o;
    };
}

Reader declare_list(CLI::App& app) {
    auto* catalog_dir = backups_dir(app, "Absolute path to the backups directory");
    auto* json = flag(app, "--json", "Output in JSON");
    return [=]() -> Command {
        return backup::backups_list::BackupsListOpt{required_text(catalog_dir), is_set(json)};
    };
}

Reader declare_validate(CLI::App& app) {
    auto* database_dir = once(option(app, "-D,--database-dir", "DATABASE_DIR",
                                     "Absolute path to the PGDATA directory"))
                             ->envname("PGDATA");
    auto* catalog_dir = backups_dir(app, "Absolute path to the backups directory");
    auto* identifier =
        once(option(app, "-i,--identifier", "IDENTIFIER", "Identifier of the backup to validate"))->required();
    auto* check_type = once(option(app, "-t,--type", "CHECK_TYPE",
                                   "Type of the check: checksum (the backup checksum against the catalog's), "
                                   "nxd-checksum (the page checksums of a plain full backup), database (a stopped "
                                   "data directory against the backup, repairing damaged pages from the backup chain)"))
                           ->check(CLI::IsMember({"checksum", "nxd-checksum", "database"}))
                           ->default_str("checksum");
    auto* enable_checksum =
        flag(app, "-e,--enable-checksum", "Write checksums: with -t checksum, store the backup checksum in the catalog; with -t "
                 "nxd-checksum, write page checksums into the backup's files and switch data checksums on in its "
                 "control file (this rewrites the backup)");
    auto* yes = flag(app, "-y,--yes", "Don't ask before repairing the data directory (-t database)");
    auto* jobs = once(option(app, "-j,--threads", "JOBS", k_threads_help))
                     ->check(unsigned_validator(std::numeric_limits<std::size_t>::max()));
    auto param = declare_param(app);
    return [=]() -> Command {
        validate::ValidateOpt o;
        o.database_dir = path(database_dir);
        o.catalog_dir = required_text(catalog_dir);
        o.identifier = required_text(identifier);
        const std::string type = text(check_type).value_or("checksum");
        o.check_type = type == "nxd-checksum" ? validate::ValidationType::NxdChecksum
                       : type == "database"   ? validate::ValidationType::Database
                                              : validate::ValidationType::Checksum;
        o.enable_checksum = is_set(enable_checksum);
        o.yes = is_set(yes);
        o.jobs = number<std::size_t>(jobs);
        o.param = param();
        return o;
    };
}

Reader declare_backup_wal(CLI::App& app) {
    auto* wal_file_path =
        once(option(app, "-p,--wal-file-path", "WAL_FILE_PATH", "Path to the WAL file to copy"))->required();
    auto* wal_file_name =
        once(option(app, "-f,--wal-file-name", "WAL_FILE_NAME", "Name of the WAL file to copy"))->required();
    auto* catalog_dir = backups_dir(app, "Backups directory");
    auto* compress = flag(app, "-c,--compress", "Compress a WAL file");
    auto* compress_level = once(option(app, "--compress-level", "COMPRESS_LEVEL", k_compress_level_help))
                               ->check(unsigned_validator(UINT8_MAX));
    return [=]() -> Command {
        return backup::backup_wal::BackupWalOpt{required_text(wal_file_path), required_text(wal_file_name),
                                                required_text(catalog_dir), is_set(compress),
                                                number<std::uint8_t>(compress_level)};
    };
}

Reader declare_restore_wal(CLI::App& app) {
    auto* destination = once(option(app, "-p,--destination-wal-file-path", "DESTINATION_WAL_FILE_PATH",
                                    "Path to the destination WAL file"))
                            ->required();
    auto* source = once(option(app, "-f,--source-wal-file-path", "SOURCE_WAL_FILE_PATH",
                               "Path to the WAL file to copy"))
                       ->required();
    return [=]() -> Command {
        return restore::restore_wal::RestoreWalOpt{required_text(destination), required_text(source)};
    };
}

Reader declare_apply_inc(CLI::App& app) {
    app.set_version_flag("--version", "dorvane-apply-inc " + release_text(), "Print version");
    auto* increment = once(option(app, "-i,--increment-file", "INCREMENT_FILE_PATH",
                                  "Path to the increment file to apply"))
                          ->required();
    return [=]() -> Command { return restore::apply_inc::ApplyIncOpt{required_text(increment)}; };
}

// Replaces each secret in `text` where it stands as a value of its own: after the
// start, a blank, "=", ":" or a quote, and before the end, a blank, "@", a comma or
// a quote. The letters of a word that merely contains it are left alone (a password
// "x" must not make "excludes" read "e***cludes"), and a secret of one or two
// characters is never replaced: it would match all over a message and tells little.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
    constexpr std::string_view k_before = " \t\n=:'\"[(";
    constexpr std::string_view k_after = " \t\n@,'\")]";
    constexpr std::string_view k_mask = "***";
    for (const auto& secret : secrets) {
        if (secret.size() < 3) {
            continue;
        }
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            const std::size_t end = at + secret.size();
            const bool stands_alone = (at == 0 || k_before.find(text[at - 1]) != std::string_view::npos) &&
                                      (end == text.size() || k_after.find(text[end]) != std::string_view::npos);
            if (stands_alone) {
                text.replace(at, secret.size(), k_mask);
                at += k_mask.size();
            } else {
                ++at;
            }
        }
    }
    return text;
}

// Replaces in `text` each argument of `args` (or the value of a "--name=value"
// argument) that reads as a connection text by its masked form: the parser's own
// errors repeat arguments as they stand ("The following arguments were not expected:
// host=db1 password=..."), whichever option they were meant for.
std::string with_connections_masked(std::string text, const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view value = args[i];
        if (value.starts_with("--") && value.find('=') != std::string_view::npos) {
            value.remove_prefix(value.find('=') + 1);
        }
        if (value.empty() || value.starts_with('-') ||
            !(client::is_connection_string(value) || client::is_host_with_settings(value))) {
            continue;
        }
        const std::string masked = client::masked_connection_text(value).value_or("********");
        if (masked == value) {
            continue;
        }
        for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + masked.size())) {
            text.replace(at, value.size(), masked);
        }
    }
    return text;
}

// ---- secrets in the argument vector ---------------------------------------------------

// One value the parser takes from the arguments: the option it belongs to, the argument
// it stands in and the byte of that argument it starts at. A value always runs to the
// end of its argument ("-Wpw", "--password=pw", or a whole argument).
struct ArgumentValue {
    const CLI::Option* option;
    std::size_t arg;
    std::size_t begin;
};

// The option of `app` that CLI11 takes `name` for: a long name after "--", or the
// letter of a short option.
const CLI::Option* find_option(const CLI::App& app, const std::string& name, bool long_name) {
    for (const CLI::Option* option : app.get_options()) {
        if (long_name ? option->check_lname(name) : option->check_sname(name)) {
            return option;
        }
    }
    return nullptr;
}

// Whether CLI11 reads `arg` as a plain word (not "--", an option or a subcommand) once
// a subcommand is chosen: only then does an option's optional value take it.
bool is_plain_word(const CLI::App& app, std::string_view arg) {
    if (arg == "--" || (arg.size() > 2 && arg.starts_with("--") && CLI::detail::valid_first_char(arg[2]))) {
        return false;
    }
    if (arg.size() > 1 && arg[0] == '-' && CLI::detail::valid_first_char(arg[1])) {
        // A negative number is a word unless a digit names an option.
        return arg[1] >= '0' && arg[1] <= '9' && find_option(app, std::string(1, arg[1]), false) == nullptr;
    }
    return true;
}

// Walks the arguments as CLI11 2.1 parses them with this program's declarations and
// returns the values it takes, whatever form they come in: "-W pw", "-Wpw", "-vWpw",
// "-vW pw", "--password pw", "--password=pw". What an option takes depends on the
// subcommand (-C is a comment of `backup` and the connection of `restore`), and an
// option takes its required value whatever it looks like ("-C -W" is the comment
// "-W"); an argument that merely reads like a value of another option is none. After
// "--" nothing is an option of the subcommand any more (the parser then rejects the
// rest), so the walk stops there.
std::vector<ArgumentValue> argument_values(const CLI::App& root, const std::vector<std::string_view>& args) {
    std::vector<ArgumentValue> values;
    const CLI::App* app = &root;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") {
            break;
        }
        if (app == &root) {
            // The first word naming a subcommand chooses it; the rest is that subcommand's.
            const auto named = root.get_subcommands(
                [&](const CLI::App* sub) { return sub->check_name(std::string(args[i])); });
            if (!named.empty()) {
                app = named.front();
                continue;
            }
        }
        // CLI11 hands the rest of a run of short flags back as an argument of its own
        // ("-vWpw" is -v, then "-Wpw"); `token` is that piece and byte k > 0 of it is
        // byte `base` + k of the argument.
        std::string token(args[i]);
        std::size_t base = 0;
        while (!token.empty()) {
            const bool long_form =
                token.size() > 2 && token.starts_with("--") && CLI::detail::valid_first_char(token[2]);
            if (!long_form && is_plain_word(*app, token)) {
                break;  // a positional word: this program has none, the parser rejects it
            }
            const std::size_t equals = long_form ? token.find('=') : std::string::npos;
            const std::string name =
                long_form ? token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2)
                          : token.substr(1, 1);
            const CLI::Option* option = find_option(*app, name, long_form);
            if (option == nullptr) {
                break;  // unknown: the parser rejects it
            }
            int max_values = option->get_items_expected_max();
            if (max_values >= CLI::detail::expected_max_vector_size / 16 && !option->get_allow_extra_args()) {
                int type_max = option->get_type_size_max();
                max_values = CLI::detail::checked_multiply(type_max, option->get_expected_min())
                                 ? type_max
                                 : CLI::detail::expected_max_vector_size;
            }
            const int min_values = std::min(option->get_type_size_min(), option->get_items_expected_min());
            std::string rest = long_form ? std::string() : token.substr(2);
            int taken = 0;
            if (max_values == 0) {
                // A flag; the letters after it are read again as options of their own.
            } else if (long_form && equals != std::string::npos && equals + 1 < token.size()) {
                values.push_back({option, i, base + equals + 1});
                taken = 1;
            } else if (!rest.empty()) {
                values.push_back({option, i, base + 2});
                taken = 1;
                rest.clear();
            }
            const std::size_t arg = i;
            while (taken < min_values && i + 1 < args.size()) {
                values.push_back({option, ++i, 0});
                ++taken;
            }
            while ((taken < max_values || option->get_allow_extra_args()) && i + 1 < args.size() &&
                   is_plain_word(*app, args[i + 1])) {
                values.push_back({option, ++i, 0});
                ++taken;
            }
            if (rest.empty() || i != arg) {
                break;
            }
            token = "-" + rest;
            base += 1;
        }
    }
    return values;
}

// Where a secret given on the command line lies: the option that took it, the
// argument's index and the first and past-the-end byte of the secret in it.
struct SecretSpan {
    const CLI::Option* option;
    std::size_t arg;
    std::size_t begin;
    std::size_t end;
};

// The secrets among the values of the arguments: the password of -W/--password, and
// that of a `restore --connection` text [user[:password]@]host[:port], from the first
// ":" of the text before its last "@" to that "@" (a password may hold "@", a host
// not). Empty ones are left out.
std::vector<SecretSpan> secret_spans(const CLI::App& root, const std::vector<std::string_view>& args) {
    std::vector<SecretSpan> spans;
    for (const ArgumentValue& value : argument_values(root, args)) {
        std::size_t begin = value.begin;
        std::size_t end = args[value.arg].size();
        if (value.option->check_lname("connection")) {
            const std::string_view connection = args[value.arg].substr(value.begin);
            const std::size_t at = connection.rfind('@');
            const std::size_t colon = at == std::string_view::npos ? at : connection.substr(0, at).find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            begin = value.begin + colon + 1;
            end = value.begin + at;
        } else if (!value.option->check_lname("password")) {
            continue;
        }
        if (begin < end) {
            spans.push_back({value.option, value.arg, begin, end});
        }
    }
    return spans;
}

// The texts to keep out of a rejection message: the secrets as the parser reads them,
// the password of DORVANE_PASSWORD, and, since a rejected command line may have been
// read otherwise than meant, every word after a password option anywhere.
std::vector<std::string> secrets_of(const CLI::App& root, const std::vector<std::string>& args) {
    std::vector<std::string> secrets;
    for (const SecretSpan& span : secret_spans(root, {args.begin(), args.end()})) {
        secrets.push_back(args[span.arg].substr(span.begin, span.end - span.begin));
    }
    if (const char* env = std::getenv("DORVANE_PASSWORD")) {
        secrets.emplace_back(env);
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "-W" || arg == "--password") && i + 1 < args.size()) {
            secrets.push_back(args[i + 1]);
        } else if (arg.starts_with("--password=")) {
            secrets.push_back(arg.substr(11));
        } else if (arg.starts_with("-W") && arg.size() > 2) {
            secrets.push_back(arg.substr(arg[2] == '=' ? 3 : 2));
        }
    }
    return secrets;
}

}  // namespace

std::string release_text() { return k_release; }

CatalogPath Opt::catalog_path() const {
    return std::visit(
        [](const auto& o) -> CatalogPath {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, backup::BackupOpt>) {
                return {o.catalog_dir, true, true, true, true, "backup"};
            } else if constexpr (std::is_same_v<T, restore::RestoreOpt>) {
                return {o.catalog_dir, true, true, false, false, "restore"};
            } else if constexpr (std::is_same_v<T, remove::RemoveOpt>) {
                return {o.catalog_dir, true, true, false, true, "remove"};
            } else if constexpr (std::is_same_v<T, validate::ValidateOpt>) {
                return {o.catalog_dir, true, true, false, true, "validate"};
            } else if constexpr (std::is_same_v<T, backup::backups_list::BackupsListOpt>) {
                return {o.catalog_dir, true, false, false, false, "list"};
            } else if constexpr (std::is_same_v<T, backup::backup_wal::BackupWalOpt>) {
                return {o.catalog_dir, false, true, false, true, "backup-wal"};
            } else {
                return {{}, false, false};
            }
        },
        command);
}

Param Opt::param() const {
    return std::visit(
        [](const auto& o) -> Param {
            if constexpr (requires { o.param; }) {
                return o.param;
            } else {
                return Param{};
            }
        },
        command);
}

namespace {

struct Subcommand {
    CLI::App* app;
    Reader read;
};

// The whole command line as the parser knows it, declared and not yet parsed.
struct CommandLine {
    std::unique_ptr<CLI::App> app;
    std::vector<Subcommand> subcommands;
};

CommandLine declare_command_line() {
    CommandLine line{
        std::make_unique<CLI::App>(fmt::format("{}.\n\nReport bugs to <{}>.", k_about, k_support_address), "dorvane"),
        {}};
    CLI::App& app = *line.app;
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("--version", "dorvane " + release_text(), "Print version");

    std::vector<Subcommand>& subcommands = line.subcommands;
    auto add = [&](const char* name, const char* about, bool help_without_short, Reader (*declare)(CLI::App&)) {
        CLI::App* sub = app.add_subcommand(name, about);
        if (help_without_short) {
            // -h is the host of the connection options there.
            sub->set_help_flag("--help", "Print help");
        }
        subcommands.push_back({sub, declare(*sub)});
    };
    add("backup", "Create a backup of a NXD cluster", true, declare_backup);
    add("replica", "Create a replica of a NXD cluster", true, declare_replica);
    add("restore", "Restore a backup of NXD database", false, declare_restore);
    add("remove", "Deletes backups: their files and their catalog records", false, declare_remove);
    add("list", "Display info about created backups", false, declare_list);
    add("validate", "Validate a backup of a NXD cluster", false, declare_validate);
    add("backup-wal", "Create a backup of a WAL file", false, declare_backup_wal);
    add("restore-wal", "Restore a WAL file from the backup", false, declare_restore_wal);
    add("apply-inc", "Apply increment file to its base file", false, declare_apply_inc);
    app.require_subcommand(1, 1);
    return line;
}

}  // namespace

std::expected<Opt, ParseExit> parse(const std::vector<std::string>& args) {
    const CommandLine line = declare_command_line();
    CLI::App& app = *line.app;
    const std::vector<Subcommand>& subcommands = line.subcommands;

    // The top level takes flags only, so its first word is the subcommand: a word that
    // names none is a mistyped subcommand, not a missing one.
    std::vector<std::string> names;
    for (const auto& sub : subcommands) {
        names.push_back(sub.app->get_name());
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") {
            break;
        }
        if (args[i] == "-h" || args[i] == "--help" || args[i] == "--version") {
            continue;
        }
        if (args[i].starts_with("-")) {
            break;  // not an option of the top level: the parser says what it is
        }
        if (std::ranges::find(names, args[i]) == names.end()) {
            return std::unexpected(ParseExit{
                2,
                {},
                fmt::format("error: unknown subcommand '{}'; the subcommands are: {}\n{}\nFor more information, try "
                            "'--help'.\n",
                            args[i], fmt::join(names, ", "), CLI::Formatter().make_usage(&app, "dorvane"))});
        }
        break;
    }

    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        const CLI::App* shown = &app;
        for (const auto& sub : subcommands) {
            if (sub.app->parsed()) {
                shown = sub.app;
            }
        }
        return std::unexpected(ParseExit{0, shown == &app ? app.help() : shown->help("dorvane"), {}});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(ParseExit{0, app.help("", CLI::AppFormatMode::All), {}});
    } catch (const CLI::CallForVersion& e) {
        return std::unexpected(ParseExit{0, std::string(e.what()) + "\n", {}});
    } catch (const CLI::ParseError& e) {
        const CLI::App* shown = &app;
        for (const auto& sub : subcommands) {
            if (sub.app->parsed()) {
                shown = sub.app;
            }
        }
        const std::string name = shown == &app ? std::string("dorvane") : "dorvane " + shown->get_name();
        const std::string usage = CLI::Formatter().make_usage(shown, name);
        std::string what = without_secrets(with_connections_masked(e.what(), args), secrets_of(app, args));
        if (shown == &app) {
            what += fmt::format("; the subcommands are: {}", fmt::join(names, ", "));
        }
        std::string err = fmt::format("error: {}\n{}\nFor more information, try '--help'.\n", what, usage);
        return std::unexpected(ParseExit{2, {}, std::move(err)});
    }
    for (const auto& sub : subcommands) {
        if (sub.app->parsed()) {
            Opt opt{sub.read()};
            const auto spans = secret_spans(app, {args.begin(), args.end()});
            const bool password_typed = std::ranges::any_of(
                spans, [](const SecretSpan& span) { return span.option->check_lname("password"); });
            std::visit(
                [&](auto& o) {
                    if constexpr (requires { o.connection_options; }) {
                        o.connection_options.password_on_command_line = password_typed;
                    }
                },
                opt.command);
            return opt;
        }
    }
    // require_subcommand makes this unreachable; reject rather than run nothing.
    return std::unexpected(ParseExit{2, {}, "error: a subcommand is required\n"});
}

void hide_passwords(int argc, char** argv) {
    const std::vector<std::string_view> args(argv, argv + argc);
    const CommandLine line = declare_command_line();
    for (const SecretSpan& span : secret_spans(*line.app, args)) {
        std::fill(argv[span.arg] + span.begin, argv[span.arg] + span.end, '*');
    }
}

}  // namespace dorvane::app::opt
