/*
 * Sets up a server that archives its WAL through `dorvane`, takes full and incremental backups of
 * it, and starts servers on restored data directories. Backups are read back from a freshly loaded
 * catalog, so callers get the record as it was stored. For a restore, the pid file is removed and
 * archiving turned off before the start, and the start then waits until recovery has ended. A
 * backup, archiving or recovery that fails throws std::runtime_error.
 */
#include "support/archiving_source.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "catalog/catalog.hpp"
#include "support/env_guard.hpp"
#include "support/incremental_backup.hpp"
#include "support/poll.hpp"

namespace dorvane::testing {

namespace fs = std::filesystem;
using catalog::Backup;
using catalog::Catalog;

namespace {

TestServer make_archiving_server() {
    TestServerOptions options;
    // `archive_mode` takes effect only at a server start, so the server is configured before its
    // first one.
    options.start = false;
    TestServer s = TestServer::create(options);
    const fs::path backups = s.root() / "backups";
    fs::create_directories(backups);
    // The server runs the archive command as its own user, which has to be able to write here.
    chown_to_postgres(backups);
    const std::string command = dorvane_binary_for_postgres().string() + " backup-wal -p %p -f %f -B " + backups.string();
    s.append_conf({"archive_mode = on", "archive_command = '" + command + "'"});
    s.start();
    return s;
}

}  // namespace

CommandResult dorvane_run(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    args.insert(args.begin(), dorvane_binary_for_postgres().string());
    std::map<std::string, std::string> all{{"LANG", "C"}, {"TZ", "UTC"}};
    for (const auto& [name, value] : env) {
        all[name] = value;
    }
    return run_command(args, all);
}

ArchivingSource::ArchivingSource() : server(make_archiving_server()) {}

Backup ArchivingSource::backup(std::vector<std::string> extra) const {
    std::vector<std::string> args{"backup", "--direct", "-D", server.data_dir().string(), "-B", backups().string(),
                                  "-h", server.socket_dir().string(), "-p", std::to_string(server.port()), "-u",
                                  "nxd", "-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new backup is found by comparison: the first record in the catalog whose identifier was
    // not listed before the run is returned. A second backup into the same directory meanwhile
    // could be taken for this one.
    const auto before = identifiers();
    const auto r = dorvane_run(args);
    if (!r.ok()) {
        throw std::runtime_error("backup failed: " + r.err);
    }
    auto catalog = Catalog::load_or_create(backups(), false, true);
    for (const auto& [id, record] : catalog->backups) {
        if (std::find(before.begin(), before.end(), id.text()) == before.end()) {
            return record;
        }
    }
    throw std::runtime_error("no new backup in the catalog");
}

Backup ArchivingSource::increment(const Backup& parent) const {
    const auto made = make_incremental_backup(backups(), server.data_dir(), connection_to(server), parent.identifier());
    if (!made) {
        throw std::runtime_error("incremental backup failed: " + made.error());
    }
    auto catalog = Catalog::load_or_create(backups(), false, true);
    const Backup* record = catalog ? catalog->backup(*made) : nullptr;
    if (record == nullptr) {
        throw std::runtime_error("no record of " + made->text());
    }
    return *record;
}

std::vector<std::string> ArchivingSource::identifiers() const {
    std::vector<std::string> out;
    if (auto catalog = Catalog::load_or_create(backups(), false, true)) {
        for (const auto& [id, record] : catalog->backups) {
            out.push_back(id.text());
        }
    }
    return out;
}

// Qualified because the member's own name hides the free function.
void ArchivingSource::archive_current_wal() const { testing::archive_current_wal(server); }

void archive_current_wal(const TestServer& server) {
    // Read before the switch, after which the current segment is another one.
    const std::string last = server.psql("select pg_walfile_name(pg_current_wal_lsn())");
    server.psql("select pg_switch_wal()");
    // Segment names are fixed-width hexadecimal, so text order is their order within a timeline,
    // and >= also accepts a later segment. Before anything is archived the query gives '', which
    // sorts below any name.
    if (!wait_until([&] { return server.psql("select coalesce(last_archived_wal, '') from pg_stat_archiver") >= last; })) {
        throw std::runtime_error("WAL not archived: " + last + "\n" + server.log_text());
    }
}

TestServer adopt_restored(TempDir root) {
    fs::remove(root / "data" / "postmaster.pid");  // copied from the running source
    TestServer server = TestServer::adopt(std::move(root));
    // The restored configuration still archives into the source's archive; it must not.
    server.append_conf({"archive_mode = off"});
    return server;
}

void start_out_of_recovery(TestServer& server) {
    server.start();
    if (!wait_until([&] { return server.psql("select pg_is_in_recovery()") == "f"; })) {
        throw std::runtime_error("recovery did not end:\n" + server.log_text());
    }
}

TestServer start_restored(TempDir root, const std::optional<fs::path>& path_prefix) {
    TestServer server = adopt_restored(std::move(root));
    {
        const char* path = std::getenv("PATH");
        const std::string old_path = path != nullptr ? path : "/usr/bin:/bin";
        // The guard is made before the start and outlives the wait for recovery, during which
        // restore commands run. With prefix `/x` and an old PATH of `/usr/bin` the value is
        // `/x:/usr/bin`.
        const EnvGuard guard("PATH", path_prefix ? std::optional(path_prefix->string() + ":" + old_path)
                                                 : std::optional(old_path));
        start_out_of_recovery(server);
    }
    return server;
}

}  // namespace dorvane::testing
