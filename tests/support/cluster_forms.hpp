// The backup forms that end-to-end tests cross with the histories and shapes of a
// cluster, and the cluster they start from.
//
// `archiving_history` makes a running cluster whose WAL this program archives into
// "backups" beside its data directory, holding a table `t`; `backup_args` is the
// command line of a backup of it in one form (the offline form expects the caller to
// have stopped it); `relocations` moves each of its tablespaces to a new place in a
// restore or replica.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace dorvane::testing {

enum class Form { Plain, Packed, Offline, Streamed, StreamedPacked };
inline constexpr std::array<Form, 5> k_forms{Form::Plain, Form::Packed, Form::Offline, Form::Streamed,
                                             Form::StreamedPacked};

[[nodiscard]] const char* form_name(Form form);

// A cluster whose WAL this program archives into "backups" beside its data directory,
// with a table `t`.
struct History {
    TestServer server;
    // Tablespace locations, each moved to a new place by every restore and replica.
    std::vector<std::filesystem::path> tablespaces = {};

    [[nodiscard]] std::filesystem::path backups() const { return server.root() / "backups"; }
};

// A fresh such cluster, started, with 5000 rows in `t`. Its copies sync their files at
// start with one call.
[[nodiscard]] History archiving_history();

// How a standby of a cluster is made: by this program's `replica`, or by
// `pg_basebackup -R` (its primary's address then lies in "postgresql.auto.conf").
enum class StandbyMaker { Replica, BaseBackup };

// A standby of `primary` made by `maker`, started and caught up with it (same rows in
// `t`). It archives nothing (archive_mode = on, as its primary), and its own
// "backups" belongs to the `postgres` user.
[[nodiscard]] History standby_of(const History& primary, StandbyMaker maker);

// `backup` of `h` into its backups in `form`, with a fast checkpoint; the direct forms
// with `-D`, the online ones with the server's connection options.
[[nodiscard]] std::vector<std::string> backup_args(const History& h, Form form);

// `path` as one side of `-T old=new`: each "=" written "\=".
[[nodiscard]] std::string mapping_path(const std::filesystem::path& path);

// `-T old=new` for each tablespace of the history, into `places`.
[[nodiscard]] std::vector<std::string> relocations(const History& h, const std::filesystem::path& places);

}  // namespace dorvane::testing
