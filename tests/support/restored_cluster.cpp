/*
 * Takes a backup through its round trip by running the program as the `postgres` user.
 * `stream_backup` makes it, `newest_backup` picks its record from the catalog, `restore_backup`
 * unpacks that into a new temporary directory, and `restore_and_start` passes the directory on to
 * `start_restored`. A failed backup comes back as a `CommandResult` for the caller to check, while
 * a failed restore throws. The `TempDir` returned by `restore_backup` owns the restored files, so
 * it must outlive their use.
 */
#include "support/restored_cluster.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tablespaces/tablespaces.hpp"

namespace dorvane::testing {

namespace fs = std::filesystem;

CommandResult dorvane_as_postgres(std::vector<std::string> args) {
    args.insert(args.begin(), dorvane_binary_for_postgres().string());
    return run_command(args, {{"LANG", "C"}, {"TZ", "UTC"}});
}

catalog::Backup newest_backup(const fs::path& backups) {
    auto catalog = catalog::Catalog::load_or_create(backups, false, true);
    if (!catalog || catalog->backups.empty()) {
        throw std::runtime_error("no backup recorded in " + backups.string());
    }
    // Of records with equal start times, `max_element` gives the first in the catalog's order.
    const auto newest = std::max_element(catalog->backups.begin(), catalog->backups.end(), [](const auto& a, const auto& b) {
        return a.second.start_time() < b.second.start_time();
    });
    return newest->second;
}

TempDir restore_backup(const fs::path& backups, const catalog::Backup& backup, const std::vector<std::string>& extra,
                       const std::vector<std::string>& runner) {
    TempDir root("dorvane-restored-");
    std::vector<std::string> args{"restore", "-B", backups.string(), "-i", backup.identifier().text(), "-D",
                                  (root / "data").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult restored;
    if (runner.empty()) {
        restored = dorvane_as_postgres(args);
    } else {
        // `runner` goes in front of the program and its arguments: {"prlimit", "--nofile=64"}
        // gives prlimit --nofile=64 <program> restore -B ...
        std::vector<std::string> argv = runner;
        argv.push_back(dorvane_binary_for_postgres().string());
        argv.insert(argv.end(), args.begin(), args.end());
        restored = run_command(argv, {{"LANG", "C"}, {"TZ", "UTC"}});
    }
    if (!restored.ok()) {
        throw std::runtime_error("restore failed: " + restored.err);
    }
    // Relocated tablespaces lie outside the directory the server is given.
    for (std::size_t i = 0; i + 1 < extra.size(); ++i) {
        if (extra[i] == "-T") {
            // Only a `-T` with its mapping in the next element is seen here, so callers must pass
            // the two as separate strings. The loop stops one short of the end to keep `i + 1` in
            // range.
            if (const auto map = tablespaces::TablespaceMap::from_str(extra[i + 1])) {
                chown_to_postgres(map->to);
            }
        }
    }
    return root;
}

TestServer restore_and_start(const fs::path& backups, const catalog::Backup& backup, std::vector<std::string> extra) {
    return start_restored(restore_backup(backups, backup, extra));
}

std::string table_fingerprint(const TestServer& server, std::string_view table) {
    const std::string t(table);
    // Ordering by `id` makes the digest independent of how rows lie on disk. `string_agg` over no
    // rows is null, which would make the whole concatenation null, so `coalesce` turns an empty
    // table into "0:".
    return server.psql("select count(*) || ':' || coalesce(md5(string_agg(x::text, ',' order by x.id)), '') from " + t +
                       " x");
}

std::vector<std::string> connection_options(const TestServer& server) {
    // A server made without starting it has no port yet, and 0 is no port.
    if (server.port() == 0) {
        return {"-h", server.socket_dir().string(), "-u", "nxd"};
    }
    return {"-h", server.socket_dir().string(), "-p", std::to_string(server.port()), "-u", "nxd"};
}

fs::path postgres_backups_dir(const TestServer& server, const std::string& name) {
    const fs::path dir = server.root() / name;
    fs::create_directories(dir);
    chown_to_postgres(dir);
    return dir;
}

CommandResult stream_backup(const TestServer& server, const std::filesystem::path& backups,
                            std::vector<std::string> extra) {
    std::vector<std::string> args{"backup", "-B", backups.string(), "-f"};
    const auto conn = connection_options(server);
    args.insert(args.end(), conn.begin(), conn.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return dorvane_as_postgres(args);
}

}  // namespace dorvane::testing
