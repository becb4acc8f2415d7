// Backups restored and started, and the data they hold, for end-to-end tests.
//
// `dorvane_as_postgres` runs the program as the `postgres` user can (the restored
// cluster calls it back through its restore command); `restore_and_start` restores a
// backup of a catalog into a fresh directory, starts a server on it and waits until
// its recovery has ended; `table_fingerprint` reads a table's row count and a digest
// of its contents, so two servers holding the same rows compare equal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "support/archiving_source.hpp"  // start_restored
#include "support/test_server.hpp"

namespace dorvane::testing {

[[nodiscard]] CommandResult dorvane_as_postgres(std::vector<std::string> args);

// The connection options of `backup` and `replica` for `server` (its socket, port and
// the user "nxd").
[[nodiscard]] std::vector<std::string> connection_options(const TestServer& server);

// `server.root()/name`, made if missing and owned by the `postgres` user: a backups
// directory the program running as that user (and a restored cluster's restore command)
// can write into.
[[nodiscard]] std::filesystem::path postgres_backups_dir(const TestServer& server,
                                                         const std::string& name = "backups");

// `backup` streamed from `server` with a fast checkpoint into `backups`, as the
// `postgres` user, with `extra` options.
[[nodiscard]] CommandResult stream_backup(const TestServer& server, const std::filesystem::path& backups,
                                          std::vector<std::string> extra = {});

// The record a command added last (by start time); throws when there is none.
[[nodiscard]] catalog::Backup newest_backup(const std::filesystem::path& backups);

// `restore -B backups -i <backup> -D <new dir>` plus `extra`: the directory holding
// the restored data directory as "data" (relocated tablespaces of `-T` given to the
// server's user). `runner`, when given, is a command and its arguments that run the
// program (such as `prlimit --nofile=...`). Throws when the restore fails.
[[nodiscard]] TempDir restore_backup(const std::filesystem::path& backups, const catalog::Backup& backup,
                                     const std::vector<std::string>& extra = {},
                                     const std::vector<std::string>& runner = {});

// `restore -B backups -i <backup> -D <new dir>` plus `extra`, then a server on the
// result with archiving off (relocated tablespaces of `-T` given to the server's user),
// started and out of recovery within 60 s. Throws when the
// restore fails or recovery does not end.
[[nodiscard]] TestServer restore_and_start(const std::filesystem::path& backups, const catalog::Backup& backup,
                                           std::vector<std::string> extra = {});

// "<rows>:<md5 of the rows in id order>" of `table` (which has a column `id`).
[[nodiscard]] std::string table_fingerprint(const TestServer& server, std::string_view table = "t");

}  // namespace dorvane::testing
