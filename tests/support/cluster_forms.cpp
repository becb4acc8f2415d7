/*
 * Builds running clusters for end-to-end tests and the command-line arguments that act on them. A
 * History from archiving_history can be the primary that standby_of copies, and either result can
 * go to backup_args and relocations, which only assemble arguments and run nothing. Failures while
 * making a standby are thrown as std::runtime_error with the tool's error text or the server's
 * log.
 */
#include "support/cluster_forms.hpp"

#include <stdexcept>

#include "support/archiving_source.hpp"
#include "support/poll.hpp"
#include "support/restored_cluster.hpp"

namespace dorvane::testing {

namespace fs = std::filesystem;

const char* form_name(Form form) {
    switch (form) {
        case Form::Plain: return "direct plain";
        case Form::Packed: return "direct compressed";
        case Form::Offline: return "offline";
        case Form::Streamed: return "streamed plain";
        case Form::StreamedPacked: return "streamed compressed";
    }
    return "";
}

History archiving_history() {
    ArchivingSource source;
    // A copy that starts from a backup label syncs its whole directory first, file by
    // file unless told otherwise.
    source.server.append_conf({"recovery_init_sync_method = syncfs"});
    source.server.restart();
    source.server.psql("CREATE TABLE t (id int PRIMARY KEY, v text);"
                       "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 5000) g;");
    // The server moves into the result, so the caller holds it; the list of tablespaces starts
    // empty.
    return History{std::move(source.server)};
}

History standby_of(const History& primary, StandbyMaker maker) {
    TempDir root("dorvane-standby-");
    // Both makers run as postgres and create the data directory below this root, so the root
    // changes owner first.
    chown_to_postgres(root.path());
    const fs::path data = root / "data";
    CommandResult made;
    if (maker == StandbyMaker::Replica) {
        std::vector<std::string> args{"replica", "-D", data.string(), "-f"};
        const auto connection = connection_options(primary.server);
        args.insert(args.end(), connection.begin(), connection.end());
        made = dorvane_as_postgres(args);
    } else {
        made = run_as_postgres({pg_bin("pg_basebackup").string(), "-D", data.string(), "-R", "-X", "stream", "-c",
                                "fast", "-d", primary.server.conninfo()});
    }
    if (!made.ok()) {
        throw std::runtime_error("standby not made: " + made.err);
    }
    History standby{TestServer::adopt(std::move(root))};
    standby.server.start();
    (void)postgres_backups_dir(standby.server);
    // The primary's rows are read once, before the wait: rows written to it later are not waited
    // for.
    const std::string rows = table_fingerprint(primary.server);
    if (!wait_until([&] { return table_fingerprint(standby.server) == rows; })) {
        throw std::runtime_error("standby did not catch up:\n" + standby.server.log_text());
    }
    return standby;
}

std::vector<std::string> backup_args(const History& h, Form form) {
    std::vector<std::string> args{"backup"};
    // Form::Packed gives backup --direct -D data -B backups -f, the connection options, then -c.
    // Form::Offline is direct too but gets no connection options.
    if (form == Form::Plain || form == Form::Packed || form == Form::Offline) {
        args.insert(args.end(), {"--direct", "-D", h.server.data_dir().string()});
    }
    args.insert(args.end(), {"-B", h.backups().string(), "-f"});
    if (form != Form::Offline) {
        const auto connection = connection_options(h.server);
        args.insert(args.end(), connection.begin(), connection.end());
    }
    if (form == Form::Packed || form == Form::StreamedPacked) {
        args.push_back("-c");
    }
    return args;
}

std::string mapping_path(const fs::path& path) {
    std::string out;
    for (const char c : path.string()) {
        // A path /a=b becomes /a\=b, so the bare "=" that relocations puts between the two sides
        // stays the only separator.
        if (c == '=') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::vector<std::string> relocations(const History& h, const fs::path& places) {
    std::vector<std::string> out;
    // The new place is named by position, so the second tablespace goes to ts1 and equal last path
    // components cannot collide.
    for (std::size_t i = 0; i < h.tablespaces.size(); ++i) {
        out.push_back("-T");
        out.push_back(mapping_path(h.tablespaces[i]) + "=" + mapping_path(places / ("ts" + std::to_string(i))));
    }
    return out;
}

}  // namespace dorvane::testing
