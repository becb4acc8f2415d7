// The `replica` subcommand: a new standby made from a running server.
//
// The server's base backup is streamed into an empty data directory exactly as a
// streamed backup is (with the WAL it needs, unless `-X none`), its tablespaces are
// created at their (relocated) locations and linked from "pg_tblspc", and the
// directory is set up as a standby of that server: "standby.signal" and the primary's
// connection settings at the end of "nxd.auto.conf". No catalog is read or written;
// the backup record the streaming steps fill lives only in memory.
//
// Nothing is made before the server has accepted both connections and the target
// proved empty. Everything written is synced before the command succeeds. A password
// the command connected with reaches the standby only through a password file of its
// own (mode 0600) in the new data directory, never through a setting, a log line or
// an error.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/common_options.hpp"
#include "app/param.hpp"
#include "catalog/backup.hpp"
#include "client/client.hpp"
#include "client/connection_options.hpp"
#include "client/replication_client.hpp"
#include "directory/empty_directory.hpp"
#include "common_errors.hpp"
#include "errors/error.hpp"
#include "files/config/config.hpp"
#include "files/config/copy_settings.hpp"
#include "remote/max_rate.hpp"
#include "subcommands/backup/backup.hpp"
#include "subcommands/tablespace_mapping.hpp"
#include "tablespaces/tablespaces.hpp"

namespace dorvane::directory::local_target {
class LocalTarget;
}

namespace dorvane::subcommands::backup::replica {

// Variants show their bare names as fixed English texts, the wrapped error following
// as the cause.
enum class ErrorKind { RemoteError, DirError, ConfigError, CommonError };
using Error = ::errors::Error<ErrorKind>;

struct ReplicaBackupOpt {
    std::filesystem::path database_dir;                   // -D (PGDATA): the new standby's directory
    std::optional<std::string> slot_name;                 // -S
    std::optional<remote::MaxRate> max_rate;              // -r
    bool fast_checkpoint = false;                         // -f
    WalMethod wal_method = WalMethod::Stream;             // -X
    std::optional<std::vector<TablespaceMapping>> tablespace_mapping;  // -T, repeatable
    client::ConnectionOptions connection_options;
    app::opt::Param param;

    [[nodiscard]] std::expected<void, Error> make_replica(app::CommonOptions common);

    // Refuses a target, the data directory or a `-T` place, inside a backups
    // directory or around one (see `target_placement`). Writes nothing.
    [[nodiscard]] std::expected<void, Error> check_target_place() const;

    // Drops a slot name given without `-X stream` (warning "slotname_without_stream").
    void check_options();

private:
    [[nodiscard]] std::expected<files::config::AutoConfRead, Error> fill_replica(const app::CommonOptions& common, catalog::Backup& record,
                                                          client::DefaultClient& client,
                                                          client::ReplicationClient replication,
                                                          directory::local_target::LocalTarget& target);
};

// The connection a standby makes to its primary: the user, hosts and ports this
// command connected with, the defaults it filled in included (a standby left without
// a user would connect as its own operating-system user), and the database name when
// one was given.
[[nodiscard]] files::config::PrimaryConnection primary_connection(const client::ConnectionOptions& options);

// Creates "standby.signal" among the settings files of a data directory, new and
// empty (whatever stood at its name is replaced, never truncated), durably.
// `CreateFileError` with the file's path on failure.
[[nodiscard]] std::expected<void, common_errors::Error> create_standby_signal_file(files::config::SettingsFiles& files);

}  // namespace dorvane::subcommands::backup::replica
