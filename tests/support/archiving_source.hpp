// A real server whose WAL this program archives, and the backups tests take of it.
//
// `ArchivingSource` makes a test server (tests/support/test_server.hpp) whose
// `archive_command` runs `dorvane backup-wal` into "backups" beside its data
// directory, so restores of its backups can recover through `restore-wal`.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/backup.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace dorvane::testing {

// Runs the copy of the program that the `postgres` user can run (the restore writes
// the path of the executable that made it into `restore_command`, so restores run
// this copy), with LANG=C and TZ=UTC unless `env` sets them (or adds others).
[[nodiscard]] CommandResult dorvane_run(std::vector<std::string> args,
                                        const std::map<std::string, std::string>& env = {});

struct ArchivingSource {
    TestServer server;

    ArchivingSource();

    [[nodiscard]] std::filesystem::path backups() const { return server.root() / "backups"; }

    // `backup --direct` (with a fast checkpoint) and extra options; the new record.
    [[nodiscard]] catalog::backup::Backup backup(std::vector<std::string> extra = {}) const;
    // A direct incremental backup on `parent`, made in this process; the new record.
    [[nodiscard]] catalog::backup::Backup increment(const catalog::backup::Backup& parent) const;
    [[nodiscard]] std::vector<std::string> identifiers() const;
    // Ends the current segment and waits until the archive holds it.
    void archive_current_wal() const;
};

// Ends `server`'s current segment and waits until its archive holds it.
void archive_current_wal(const TestServer& server);

// A server for a restored data directory, root/"data" (the source's pid file removed,
// archiving off), not started.
[[nodiscard]] TestServer adopt_restored(TempDir root);

// Starts `server` and waits until its recovery has ended. Throws when it does not.
void start_out_of_recovery(TestServer& server);

// Starts a server on a restored data directory, root/"data" (the source's pid file
// removed, archiving off), and waits until its recovery has ended. `path_prefix`, when
// given, comes first on the PATH the server runs its commands with (where a remote
// restore's bare `dorvane` is found).
[[nodiscard]] TestServer start_restored(TempDir root,
                                        const std::optional<std::filesystem::path>& path_prefix = std::nullopt);

}  // namespace dorvane::testing
