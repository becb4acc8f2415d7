/*
 * Opens libpq connections, asking for a password when the server wants one, and runs the backup,
 * change-tracking and catalog queries of `DefaultClient` over one such connection. Queries without
 * a deadline go through `run`, which turns a `pg::PgError` into the client's `Error`; the two with
 * a deadline call `pg::query_until` themselves. When such a wait runs out, `stalled_` is set, and
 * from then on `run` and both timed calls refuse before they touch the connection. Within a method
 * the first failing step returns its error through `TRY` or `TRY_MAP`, so later steps may rely on
 * the earlier ones.
 */
#include "client/client.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors/try.hpp"
#include "nxdx/pure/wal.hpp"
#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::client {

namespace {

namespace versions = catalog::backward_compatibility::versions;
using nxdx::pure::page::Lsn;

constexpr std::string_view k_target = "dorvane::client";

// One connection attempt over every host of the configuration in turn; the server's
// notices become log lines.
std::expected<pg::Conn, pg::PgError> connect_once(const config::Config& config, bool& needs_password) {
    // `needs_password` is written on both outcomes, so the caller may read it after either; on
    // failure it decides whether a prompt can help.
    auto conn = pglink::connect(config.libpq_parameters());
    if (!conn.has_value()) {
        needs_password = conn.error().needs_password;
        return std::unexpected(pg::PgError(pg::PgErrorKind::Connect, conn.error().error.detail()));
    }
    needs_password = false;
    return std::move(*conn);
}

// The column read as int4 when it reads as a number not below zero.
std::optional<std::uint32_t> timeline(const pg::Rows& rows, int column) {
    // A value that cannot be read and a negative one both become nullopt, so a backup call still
    // succeeds when only its timeline is unusable.
    const auto value = rows.int4(0, column);
    if (!value.has_value() || *value < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// The error conversion handed to `TRY_MAP` throughout: it moves the error behind a shared pointer
// and makes it the cause of a `DbError`.
Error wrap(pg::PgError error) { return db_error(::errors::share(std::move(error))); }

// The key of a change row: from the first "PG_14_..." component on (a file inside a
// tablespace), else the whole path.
std::filesystem::path page_map_key(const std::string& path_text) {
    const std::filesystem::path path(path_text);
    std::filesystem::path key;
    bool found = false;
    // Once a component matches, it and everything after it are kept:
    // "pg_tblspc/16400/PG_14_202107181/16384/2619" becomes "PG_14_202107181/16384/2619", while
    // "base/16384/2619" has no match and is returned whole.
    for (const auto& component : path) {
        if (!found && component.native().starts_with("PG_14_")) {
            found = true;
        }
        if (found) {
            key /= component;
        }
    }
    return found ? key : path;
}

// The lines of the text joined with nothing between them; a line ends at "\n" or "\r\n".
std::string join_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A "\r" is dropped only when a "\n" follows it: "a\r\nb\r" gives "ab\r".
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        out += line;
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return out;
}

// Cuts white space from both ends. The result is a view into the argument, so the text behind it
// must outlive the result; blank input gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view k_space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(k_space);
    if (first == std::string_view::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: for " 14 " they are 1 and 2, and the length is
    // 2.
    return text.substr(first, text.find_last_not_of(k_space) - first + 1);
}

// Says once per process that a password given with -W was readable in the process list
// until the program hid it, and how to keep it out. Copies of the options (the WAL
// stream's connection) use the same password and say nothing more.
void warn_of_password_on_command_line(const ConnectionOptions& options) {
    static std::atomic<bool> warned{false};
    // The exchange stands last so that only a call that really has such a password uses up the one
    // warning; being atomic, it lets a single thread through.
    if (options.password_on_command_line && options.password && !warned.exchange(true)) {
        logging::warn(k_target, "{}", tolmen::Tolmen::tolmen("password_on_command_line_warning"));
    }
}

// What a connection tried, each setting marked as given or taken by default, for the
// message of a failed one. The database defaults to the user's name on the server.
std::string tried_settings(const ConnectionOptions& options, const config::Config& config) {
    const auto source = [](bool given) { return tolmen::Tolmen::tolmen(given ? "setting_given" : "setting_default"); };
    // Hosts and ports are joined in the configuration's order, and an empty host shows as
    // "(socket)": the hosts "a" and "" give "a,(socket)".
    std::vector<std::string> hosts;
    for (const std::string& host : config.hosts) {
        hosts.push_back(host.empty() ? std::string("(socket)") : host);
    }
    std::vector<std::string> ports;
    for (const std::uint16_t port : config.ports) {
        ports.push_back(std::to_string(port));
    }
    return tolmen::Tolmen::tolmen(
        "connection_settings",
        {{"user", config.user},
         {"user_source", source(options.user.has_value())},
         {"database", config.db_name.value_or(config.user)},
         {"database_source", source(options.db_name.has_value())},
         {"host", fmt::format("{}", fmt::join(hosts, ","))},
         {"host_source", source(options.host.has_value())},
         {"port", ports.empty() ? std::string("5432") : fmt::format("{}", fmt::join(ports, ","))},
         {"port_source", source(options.port.has_value())}});
}

// The cause of a failed connection: libpq's text, followed, when the server refused
// the user by peer authentication (its socket admits only the operating-system user
// of the same name), by a line saying which user to run as.
::errors::CausePtr connect_failure(pg::PgError error, const config::Config& config) {
    if (error.text().find("Peer authentication failed for user") == std::string::npos) {
        return ::errors::share(std::move(error));
    }
    // The hint becomes the cause of a new text error that repeats libpq's message, so the chain
    // reads message first, advice second.
    auto hint = ::errors::share(
        ::errors::TextError(tolmen::Tolmen::tolmen("peer_authentication_hint", {{"user", config.user}})));
    return ::errors::share(::errors::TextError(error.text(), std::move(hint)));
}

}  // namespace

std::expected<pg::Conn, Error> open_connection(ConnectionOptions& options, config::ReplicationParameter replication) {
    warn_of_password_on_command_line(options);
    // The replication setting goes only into this local configuration, so the same options can
    // later open a connection of another kind.
    auto config = options.to_config();
    config.replication = replication;
    bool needs_password = false;
    auto first = connect_once(config, needs_password);
    if (first.has_value()) {
        return std::move(*first);
    }
    // Prompting is pointless when the failure was not about a missing password, such as an
    // unreachable host, and forbidden when `no_password` is set. Both cases report the settings
    // that were tried.
    if (options.no_password || !needs_password) {
        return std::unexpected(
            failed_to_connect(tried_settings(options, config), connect_failure(std::move(first).error(), config)));
    }
    auto password = auth_prompt();
    // When the terminal gives no password, the prompt's failure is reported as the cause in place
    // of the server's answer.
    if (!password.has_value()) {
        return std::unexpected(
            failed_to_connect(tried_settings(options, config), ::errors::share(std::move(password).error())));
    }
    // The options get their copy before the string is moved into the configuration below. They
    // keep it even if the second attempt fails.
    options.password = *password;
    // A typed password was never in the process list, so it must not set off the command-line
    // warning on a later connection from these options.
    options.password_on_command_line = false;
    config.password = std::move(*password);
    // There is one retry only: a mistyped password ends in a `DbError`, not in another question.
    auto second = connect_once(config, needs_password);
    if (!second.has_value()) {
        return std::unexpected(db_error(::errors::share(std::move(second).error())));
    }
    return std::move(*second);
}

bool server_answers(const ConnectionOptions& options) {
    auto config = options.to_config();
    // The limit is set on the local configuration, so the caller's options keep their timeout
    // unset if it was.
    config.timeout_seconds = options.timeout_seconds.value_or(10);
    return pglink::server_answers(config.libpq_parameters());
}

// `PQgetCancel` allocates the object inside libpq, so it has to go back through `PQfreeCancel` and
// not through delete.
void StatementCanceller::Free::operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }

std::expected<void, std::string> StatementCanceller::cancel() const {
    std::array<char, 256> error{};
    // `PQcancel` works from the PGcancel object alone and does not touch the PGconn, which is why
    // another thread may call this while the statement runs. It returns 0 on failure and then
    // leaves the reason in the buffer.
    if (PQcancel(cancel_.get(), error.data(), static_cast<int>(error.size())) == 0) {
        return std::unexpected(std::string(error.data()));
    }
    return {};
}

std::optional<StatementCanceller> DefaultClient::canceller() const {
    // libpq copies what a cancel request needs out of the connection. Ownership of the new object
    // passes to the `StatementCanceller` below, which frees it.
    PGcancel* cancel = PQgetCancel(conn_.get());
    if (cancel == nullptr) {
        return std::nullopt;
    }
    return StatementCanceller(cancel);
}

std::expected<DefaultClient, Error> DefaultClient::connect(ConnectionOptions& options) {
    // The replication argument stays at its default, so this is an ordinary SQL connection. A
    // password typed on the way is written back into `options`.
    auto conn = TRY(open_connection(options));
    return DefaultClient(std::move(conn));
}

// The statements name the server's catalog functions, views and types with their
// schema (pg_catalog): a search_path that the role or the database sets cannot put
// another object of the same name before them. NXD's own functions (version(), the
// backup and change-tracking functions) are called by their names alone, as the
// server provides them.
std::expected<pg::Rows, Error> DefaultClient::run(std::string_view sql, std::span<const pg::Param> params) {
    // The statement that ran out of time may still occupy the connection, so another one is
    // refused at once instead of waiting behind it.
    if (stalled_) {
        return std::unexpected(wrap(pg::PgError(pg::PgErrorKind::Closed, "the connection stopped answering")));
    }
    auto rows = pg::query(conn_.get(), sql, params);
    if (!rows.has_value()) {
        // A statement the server rejects leaves the connection usable; the status check tells that
        // apart from a lost connection.
        if (!loss_reported_ && PQstatus(conn_.get()) == CONNECTION_BAD) {
            // The connection is gone for good; say so once, beside the error of the call.
            loss_reported_ = true;
            std::fprintf(stderr, "connection error: %s\n", pg::connection_error_text(conn_.get()).c_str());
        }
        return std::unexpected(wrap(std::move(rows).error()));
    }
    return std::move(*rows);
}

std::expected<StartBackup, Error> DefaultClient::start_backup(std::string_view label, bool fast_checkpoint) {
    // The check spares the lookup of the message text when Info lines are off.
    if (logging::enabled(logging::Level::Info)) {
        logging::info(k_target, "{}", tolmen::Tolmen::tolmen("starting_backup_msg"));
    }
    // The label travels as a parameter, so quotes in it need no escaping.
    const pg::Param params[] = {pg::Param::text(label), pg::Param::boolean(fast_checkpoint)};
    const auto rows = TRY(run("SELECT * FROM nxd_start_backup($1, $2, false);", params));
    TRY_MAP(rows.expect_one(), wrap);
    const Lsn lsn = TRY_MAP(rows.lsn(0, 0), wrap);
    return StartBackup{lsn, timeline(rows, 1)};
}

std::expected<StopBackup, Error> DefaultClient::stop_backup() {
    const auto rows = TRY(run("SELECT * FROM nxd_stop_backup(false, true);"));
    TRY_MAP(rows.expect_one(), wrap);
    // The statement names no columns, so the values are read by position and depend on the
    // server's order: position, label, tablespace map, timeline. Only the timeline may be unusable
    // without failing the call.
    StopBackup stop;
    stop.lsn = TRY_MAP(rows.lsn(0, 0), wrap);
    stop.label_file = TRY_MAP(rows.text(0, 1), wrap);
    stop.tablespace_map = TRY_MAP(rows.text(0, 2), wrap);
    stop.timeline = timeline(rows, 3);
    return stop;
}

std::expected<PageMaps, Error> DefaultClient::cdc_pagemaps(Lsn lsn) {
    const pg::Param params[] = {pg::Param::lsn(lsn)};
    const auto rows = TRY(run("SELECT path, pagemap FROM vcdc_get_changes($1)", params));
    PageMaps maps;
    // No rows give an empty map, not an error.
    for (int row = 0; row < rows.size(); ++row) {
        const auto path = TRY_MAP(rows.text(row, 0), wrap);
        auto map = TRY_MAP(rows.bytea(row, 1), wrap);
        // If two paths reduce to the same key, the later row replaces the earlier one.
        maps.insert_or_assign(page_map_key(path), std::move(map));
    }
    return maps;
}

std::expected<bool, Error> DefaultClient::cdc_is_available(Lsn lsn) {
    const auto version_rows = TRY(run("SELECT vcdc_get_version()"));
    TRY_MAP(version_rows.expect_one(), wrap);
    const std::int32_t version = TRY_MAP(version_rows.int4(0, 0), wrap);
    // Negative values are refused before the cast further down, which would turn -1 into
    // 4294967295. Of the rest, 0 means not available, 1 is the version this code works with, and
    // anything higher is a mismatch error.
    if (version < 0) {
        return std::unexpected(unexpected_cdc_version(version));
    }
    if (version == 0) {
        return false;
    }
    if (version != 1) {
        return std::unexpected(cdc_version_mismatch(1, static_cast<std::uint32_t>(version)));
    }
    const auto init_rows = TRY(run("SELECT vcdc_get_init_lsn()"));
    TRY_MAP(init_rows.expect_one(), wrap);
    const Lsn init = TRY_MAP(init_rows.lsn(0, 0), wrap);
    // A zero position is taken as tracking that has no starting point yet, so it answers false
    // before the comparison, which nearly any `lsn` would pass.
    if (init == Lsn{}) {
        return false;
    }
    // The comparison is strict: with a start of 0/3000000, the position 0/3000000 is not covered
    // and 0/3000028 is.
    return lsn > init;
}

std::expected<std::uint32_t, Error> DefaultClient::cluster_version() {
    const auto rows = TRY(run("select catalog_version_no from pg_catalog.pg_control_system();"));
    TRY_MAP(rows.expect_some(), wrap);
    const int column = TRY_MAP(rows.column("catalog_version_no"), wrap);
    const std::int32_t version = TRY_MAP(rows.int4(0, column), wrap);
    // Version numbers such as 202107181 fit a signed int4; a negative one would become a huge
    // number in the cast below, so it is reported as a conversion error.
    if (version < 0) {
        return std::unexpected(
            wrap(pg::PgError(pg::PgErrorKind::Conversion, "out of range integral type conversion attempted")));
    }
    return static_cast<std::uint32_t>(version);
}

std::expected<std::uint64_t, Error> DefaultClient::system_identifier() {
    // The server shows the unsigned identifier as a signed bigint; text keeps every bit.
    const auto rows = TRY(run("select system_identifier::pg_catalog.text as system_identifier from pg_catalog.pg_control_system();"));
    TRY_MAP(rows.expect_some(), wrap);
    const int column = TRY_MAP(rows.column("system_identifier"), wrap);
    const std::string text = TRY_MAP(rows.text(0, column), wrap);
    // The text is parsed as signed and then cast, which restores identifiers with the top bit set:
    // "-1" becomes 18446744073709551615.
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` stops at the first character it cannot use and still reports success, so the
    // end pointer is checked too: "12x" is refused. Empty text fails through the error code.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return std::unexpected(
            wrap(pg::PgError(pg::PgErrorKind::Conversion, "system identifier \"" + text + "\" is not an integer")));
    }
    return static_cast<std::uint64_t>(value);
}

std::expected<DefaultClient::RecoveryState, Error> DefaultClient::recovery_state() {
    const auto rows = TRY(run("select pg_catalog.pg_is_in_recovery()::pg_catalog.text as in_recovery, "
                              "(select timeline_id from pg_catalog.pg_control_checkpoint()) as timeline;"));
    TRY_MAP(rows.expect_some(), wrap);
    const int recovery = TRY_MAP(rows.column("in_recovery"), wrap);
    const int timeline = TRY_MAP(rows.column("timeline"), wrap);
    const std::string text = TRY_MAP(rows.text(0, recovery), wrap);
    const std::int32_t id = TRY_MAP(rows.int4(0, timeline), wrap);
    // The query casts the boolean to text, which spells it "true" or "false" and not "t" or "f",
    // so the comparison needs the full word. The cast of the timeline keeps the bits of an id
    // above 2147483647, which int4 shows as negative.
    return RecoveryState{text == "true", static_cast<std::uint32_t>(id)};
}

DefaultClient::BaseBackupPhase DefaultClient::base_backup_phase(int sender_pid,
                                                                std::chrono::steady_clock::time_point until) {
    using Answer = BaseBackupPhase::Answer;
    if (stalled_) {
        return {Answer::NoAnswer, {}};
    }
    // The process id is sent as text and compared with the column cast to text, so both sides of
    // the comparison have the same type.
    const std::array params{pg::Param::text(std::to_string(sender_pid))};
    // This bypasses `run`, so a failure becomes an `Answer` and prints no connection error.
    auto rows = pg::query_until(conn_.get(), until,
                                "select phase from pg_catalog.pg_stat_progress_basebackup where pid::pg_catalog.text = $1;", params);
    if (!rows.has_value()) {
        // Only a timeout marks the connection as stalled; after any other error later calls may
        // still try it.
        if (rows.error().kind() == pg::PgErrorKind::Timeout) {
            stalled_ = true;
            return {Answer::NoAnswer, {}};
        }
        // A server error (no such view, no right to it) says nothing of the backup, nor
        // does a lost connection (a server that ends idle sessions): a server that went
        // away ends the base backup's own connection too.
        return {Answer::Unknown, {}};
    }
    // An empty result is a valid answer, and it has to be ruled out before row 0 is read below.
    if (rows->size() == 0) {
        return {Answer::NoSender, {}};
    }
    const auto column = rows->column("phase");
    if (!column.has_value()) {
        return {Answer::Unknown, {}};
    }
    auto phase = rows->text(0, *column);
    if (!phase.has_value()) {
        return {Answer::Unknown, {}};  // a NULL phase: another user's backup
    }
    return {Answer::Phase, std::move(*phase)};
}

std::expected<DefaultClient::ArchiverState, Error> DefaultClient::archiver_state(
    std::chrono::steady_clock::time_point until) {
    if (stalled_) {
        return std::unexpected(wrap(pg::PgError(pg::PgErrorKind::Closed, "the connection stopped answering")));
    }
    // A server that has archived nothing, or had no failure, holds NULL in these columns;
    // `coalesce` turns that into an empty text that can be read like any other. The counts are
    // bigint, so they come as text and are parsed to 64 bits.
    auto rows = pg::query_until(conn_.get(), until,
                                "select archived_count::pg_catalog.text as archived_count, "
                                "coalesce(last_archived_wal, '') as last_archived_wal, "
                                "failed_count::pg_catalog.text as failed_count, "
                                "coalesce(last_failed_wal, '') as last_failed_wal, "
                                "coalesce(last_failed_time::pg_catalog.text, '') as last_failed_time "
                                "from pg_catalog.pg_stat_archiver;",
                                {});
    if (!rows.has_value()) {
        // The flag was false on entry, or the check above would have returned, so this assignment
        // can set it but never clears an earlier stall.
        stalled_ = rows.error().kind() == pg::PgErrorKind::Timeout;
        return std::unexpected(wrap(std::move(rows).error()));
    }
    TRY_MAP(rows->expect_some(), wrap);
    // Looks the column up by name and parses its whole text: "12" gives 12, while "12x", "-1" and
    // an empty text are conversion errors.
    const auto count = [&](const char* name) -> std::expected<std::uint64_t, Error> {
        const std::string text = TRY_MAP(rows->text(0, TRY_MAP(rows->column(name), wrap)), wrap);
        std::uint64_t value = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
        if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
            return std::unexpected(
                wrap(pg::PgError(pg::PgErrorKind::Conversion, fmt::format("\"{}\" is not a count", text))));
        }
        return value;
    };
    ArchiverState state;
    state.archived_count = TRY(count("archived_count"));
    state.last_archived_wal = TRY_MAP(rows->text(0, TRY_MAP(rows->column("last_archived_wal"), wrap)), wrap);
    state.failed_count = TRY(count("failed_count"));
    state.last_failed_wal = TRY_MAP(rows->text(0, TRY_MAP(rows->column("last_failed_wal"), wrap)), wrap);
    state.last_failed_time = TRY_MAP(rows->text(0, TRY_MAP(rows->column("last_failed_time"), wrap)), wrap);
    return state;
}

std::expected<std::string, Error> DefaultClient::current_wal_segment() {
    // The insert position cannot be asked for during recovery, where the server raises an error,
    // so a standby gives its replay position. The segment size comes from pg_settings because that
    // view shows plain bytes, such as 16777216, where `current_setting` would give "16MB".
    const auto rows = TRY(run("select (case when pg_catalog.pg_is_in_recovery() then pg_catalog.pg_last_wal_replay_lsn() "
                              "else pg_catalog.pg_current_wal_insert_lsn() end) as lsn, "
                              "(select timeline_id from pg_catalog.pg_control_checkpoint()) as timeline, "
                              "(select setting from pg_catalog.pg_settings where name = 'wal_segment_size') "
                              "as segment_size;"));
    TRY_MAP(rows.expect_some(), wrap);
    const Lsn lsn = TRY_MAP(rows.lsn(0, TRY_MAP(rows.column("lsn"), wrap)), wrap);
    const std::int32_t tli = TRY_MAP(rows.int4(0, TRY_MAP(rows.column("timeline"), wrap)), wrap);
    const std::string size_text = TRY_MAP(rows.text(0, TRY_MAP(rows.column("segment_size"), wrap)), wrap);
    std::uint64_t bytes = 0;
    // Text that does not begin with a number leaves `bytes` at 0, and `new_` then decides whether
    // the size can be used.
    std::from_chars(size_text.data(), size_text.data() + size_text.size(), bytes);
    const auto size = nxdx::pure::wal::WalSegSize::new_(bytes);
    if (!size.has_value() || tli < 0) {
        return std::unexpected(wrap(pg::PgError(pg::PgErrorKind::Conversion,
                                                fmt::format("WAL segment size \"{}\" or timeline {} not usable",
                                                            size_text, tli))));
    }
    // The timeline is known not to be negative here, so the cast keeps its value. Timeline 1 at
    // 0/3000028 with 16 MB segments gives "000000010000000000000003".
    return nxdx::pure::wal::wal_file_name(static_cast<std::uint64_t>(tli), lsn.to_u64(), *size);
}

std::expected<std::string, Error> DefaultClient::data_directory() {
    // Reading this setting without the right to it is a server error that would fail the call. The
    // CASE evaluates `current_setting` only for a permitted role, and `coalesce` turns the NULL of
    // the other case into an empty text.
    const auto rows = TRY(run("select coalesce(case when pg_catalog.pg_has_role(current_user, 'pg_read_all_settings', 'USAGE') "
                              "then pg_catalog.current_setting('data_directory') end, '') as data_directory;"));
    TRY_MAP(rows.expect_some(), wrap);
    const int column = TRY_MAP(rows.column("data_directory"), wrap);
    return TRY_MAP(rows.text(0, column), wrap);
}

std::expected<std::string, Error> DefaultClient::archive_mode() {
    // Any role may read this setting, so the query needs no role check like the one for the data
    // directory.
    const auto rows = TRY(run("select pg_catalog.current_setting('archive_mode') as archive_mode;"));
    TRY_MAP(rows.expect_some(), wrap);
    const int column = TRY_MAP(rows.column("archive_mode"), wrap);
    return TRY_MAP(rows.text(0, column), wrap);
}

std::expected<versions::BaseVersion, Error> DefaultClient::base_version() {
    const auto rows = TRY(run("select version();"));
    TRY_MAP(rows.expect_some(), wrap);
    const int column = TRY_MAP(rows.column("version"), wrap);
    const std::string text = join_lines(TRY_MAP(rows.text(0, column), wrap));
    if (!text.starts_with("NXD")) {
        return std::unexpected(unexpected_base_version(text));
    }
    // Drops the three letters of "NXD" and the space around the rest: "NXD 14.5" leaves "14.5".
    // The view points into `text`, which lives until the method returns.
    const std::string_view rest = trim(std::string_view(text).substr(3));
    auto release = versions::parse_base_version(rest);
    if (!release.has_value()) {
        // The unqualified name is the client's error constructor, not the parser of the same name
        // in `versions` called above.
        return std::unexpected(parse_base_version(std::string(rest), ::errors::share(std::move(release).error())));
    }
    return *release;
}

std::expected<std::vector<std::uint32_t>, Error> DefaultClient::db_oids_by_tablespace_oid(std::uint32_t oid) {
    const pg::Param params[] = {pg::Param::oid(oid)};
    const auto rows = TRY(run("SELECT pg_catalog.pg_tablespace_databases($1)", params));
    // The function returns a set, so there is one row per database, in a column named after the
    // function. No rows give an empty vector.
    const int column = TRY_MAP(rows.column("pg_tablespace_databases"), wrap);
    std::vector<std::uint32_t> oids;
    for (int row = 0; row < rows.size(); ++row) {
        oids.push_back(TRY_MAP(rows.oid(row, column), wrap));
    }
    return oids;
}

std::expected<std::vector<std::pair<std::uint32_t, std::string>>, Error> DefaultClient::tablespace_locations() {
    // The operator is named with its schema too, since a search_path could otherwise put another
    // `<>` before the built-in one. With ALL, a name must differ from both entries to be listed.
    const auto rows = TRY(
        run("SELECT oid, pg_catalog.pg_tablespace_location(oid) FROM pg_catalog.pg_tablespace "
            "WHERE spcname OPERATOR(pg_catalog.<>) ALL (ARRAY['pg_default', 'pg_global']::pg_catalog.name[])"));
    std::vector<std::pair<std::uint32_t, std::string>> locations;
    for (int row = 0; row < rows.size(); ++row) {
        locations.emplace_back(TRY_MAP(rows.oid(row, 0), wrap), TRY_MAP(rows.text(row, 1), wrap));
    }
    return locations;
}

}  // namespace dorvane::client
