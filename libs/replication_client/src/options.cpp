/*
 * Builds the text of replication commands from option structs, leaving out clauses whose option is
 * unset. Keywords are appended in a fixed order, and free text goes through quoted.
 * BaseBackupOptionsExt picks between two BASE_BACKUP syntaxes by server version and reuses the
 * plain builder for the older one.
 */
#include "replication_client/options.hpp"

#include <fmt/format.h>

namespace pglink::replication_client {

namespace {

// A value between single quotes, every quote doubled.
std::string quoted(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

// An unset flag counts the same as false: both leave the server's default in place.
bool is_set(const std::optional<bool>& flag) { return flag.value_or(false); }

}  // namespace

std::string to_sql_options(ReplicationSlotOptions options) {
    return options == ReplicationSlotOptions::PhysicalReserveWal ? "PHYSICAL RESERVE_WAL" : "PHYSICAL";
}

// Slot names go into START_REPLICATION without quotes, so only characters that keep the name a
// single bare word are let through. Explicit ranges are used, so the locale has no say.
std::expected<void, Error> check_slot_name(std::string_view name) {
    if (name.empty()) {
        return std::unexpected(Error(ErrorKind::InvalidConfiguration, "empty replication slot name"));
    }
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) {
            return std::unexpected(Error(ErrorKind::InvalidConfiguration,
                                         "replication slot names may hold only lower-case letters, digits and \"_\""));
        }
    }
    return {};
}

// Slot "s1", physical, position "0/3000000" and timeline 1 give "START_REPLICATION SLOT s1
// PHYSICAL 0/3000000 TIMELINE 1;". The position is inserted as given.
std::string StartReplicationOptions::to_sql_options() const {
    std::string out = "START_REPLICATION";
    if (slot_name.has_value()) {
        out += " SLOT " + *slot_name;
    }
    if (kind.has_value()) {
        out += *kind == SlotKind::Physical ? " PHYSICAL" : " LOGICAL";
    }
    out += " " + start_position;
    if (timeline.has_value()) {
        out += fmt::format(" TIMELINE {}", *timeline);
    }
    out += ";";
    return out;
}

std::string BaseBackupOptions::to_sql_options() const {
    std::string out = "BASE_BACKUP";
    if (label.has_value()) {
        out += " LABEL " + quoted(*label);
    }
    if (is_set(progress)) {
        out += " PROGRESS";
    }
    if (is_set(fast)) {
        out += " FAST";
    }
    if (is_set(wal)) {
        out += " WAL";
    }
    if (is_set(nowait)) {
        out += " NOWAIT";
    }
    if (max_rate.has_value()) {
        out += fmt::format(" MAX_RATE {}", *max_rate);
    }
    if (is_set(tablespace_map)) {
        out += " TABLESPACE_MAP";
    }
    if (is_set(noverify_checksums)) {
        out += " NOVERIFY_CHECKSUMS";
    }
    out += ";";
    return out;
}

std::string BaseBackupOptionsExt::to_sql_options(std::uint32_t server_version) const {
    if (server_version >= k_new_base_backup_syntax) {
        // These two items are present in every command of the new syntax, which is why item can
        // put a comma before each further one.
        std::string out = "BASE_BACKUP (MANIFEST 'no', TARGET 'client'";
        const auto item = [&out](std::string_view text) {
            out += ", ";
            out += text;
        };
        if (options.label.has_value()) {
            item("LABEL " + quoted(*options.label));
        }
        if (rel_oids.has_value()) {
            item("REL_OIDS " + quoted(*rel_oids));
        }
        if (from_lsn.has_value()) {
            item("FROM_LSN " + quoted(*from_lsn));
        }
        if (is_set(options.progress)) {
            item("PROGRESS");
        }
        if (is_set(options.fast)) {
            // The bare keywords of the old syntax become name and value here: FAST turns into
            // CHECKPOINT 'fast', and the negative NOWAIT and NOVERIFY_CHECKSUMS become WAIT and
            // VERIFY_CHECKSUMS switched off.
            item("CHECKPOINT 'fast'");
        }
        if (is_set(options.wal)) {
            item("WAL");
        }
        if (is_set(options.nowait)) {
            item("WAIT false");
        }
        if (options.max_rate.has_value()) {
            item(fmt::format("MAX_RATE {}", *options.max_rate));
        }
        if (is_set(options.tablespace_map)) {
            item("TABLESPACE_MAP");
        }
        if (is_set(options.noverify_checksums)) {
            item("VERIFY_CHECKSUMS 0");
        }
        out += ");";
        return out;
    }
    std::string out = options.to_sql_options();
    // In the old syntax only one of the two is sent, and rel_oids wins when both are set.
    if (rel_oids.has_value()) {
        // The plain builder ends its text with ";", so removing one character reopens the command:
        // "BASE_BACKUP FAST;" becomes "BASE_BACKUP FAST REL_OIDS '5';".
        out.pop_back();
        out += " REL_OIDS " + quoted(*rel_oids) + ";";
    } else if (from_lsn.has_value()) {
        // The old syntax of the NXD server takes FROM_LSN last and without ";".
        out.pop_back();
        out += " FROM_LSN " + quoted(*from_lsn);
    }
    return out;
}

}  // namespace pglink::replication_client
