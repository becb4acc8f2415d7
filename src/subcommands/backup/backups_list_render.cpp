/*
 * Turns a catalog into the text of the backup list. Both forms collect pointers to the catalog's
 * records, sort those pointers by start time and format each record field by field, so the catalog
 * keeps its own order. The table is built from cells of display text, the JSON from an ordered
 * object that keeps byte counts as numbers and absent values as null. The writer at the end picks
 * the form and has the complete text in hand before it touches the stream.
 */
#include "subcommands/backup/backups_list_render.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "table/table.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::subcommands::backup {

namespace {

using catalog::Backup;
using Json = nlohmann::ordered_json;

constexpr const char* k_dash = "\xE2\x80\x94";  // U+2014, for a missing value

// Paired with the `texts` array of `backups_table` by position alone: a column added, removed or
// moved here needs the same change there, or values end up under the wrong heading.
constexpr const char* k_columns[] = {"column_id",        "column_status",     "column_size",
                                     "column_compressed_size", "column_kind", "column_start_lsn",
                                     "column_parent",    "column_start_time", "column_end_time",
                                     "column_comment"};

// The pointers lead into the catalog's own entries, so they hold only while the catalog lives
// unchanged. The loop binds by reference for that reason: the address of a loop copy would dangle.
std::vector<const Backup*> records_of(const catalog::Catalog& catalog) {
    std::vector<const Backup*> records;
    records.reserve(catalog.backups.size());
    for (const auto& [id, record] : catalog.backups) {
        records.push_back(&record);
    }
    return records;
}

// Takes seconds east of UTC. The sign is split off first, since dividing a negative number would
// put a minus into each part: -12600 gives "-03:30" (12600 / 3600 = 3, 12600 / 60 % 60 = 30), and
// 9017 gives "+02:30:17".
std::string offset_text(long offset, bool iso) {
    const char sign = offset < 0 ? '-' : '+';
    const long total = offset < 0 ? -offset : offset;
    std::string text = fmt::format("{}{:02}:{:02}", sign, total / 3600, total / 60 % 60);
    if (total % 60 != 0) {
        text += fmt::format(":{:02}", total % 60);
    }
    return iso ? text : " " + text;
}

// `show` runs only on a value that is present, so the callers' lambdas need no check of their own.
template <class T, class Show>
std::string or_dash(const std::optional<T>& value, Show show) {
    return value ? show(*value) : std::string(k_dash);
}

}  // namespace

std::string local_time_text(catalog::DateTime time, bool iso) {
    // Floor rounds towards the past on both sides of 1970, where a plain cast would cut towards
    // zero: half a second before the epoch becomes -1, not 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    ::localtime_r(&t, &local);
    // `tm_year` counts from 1900 and `tm_mon` from 0, so 124 and 2 print as 2024-03. The offset is
    // the one in force at that moment, so rows on either side of a clock change can differ in it.
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       iso ? 'T' : ' ', local.tm_hour, local.tm_min, local.tm_sec, offset_text(local.tm_gmtoff, iso));
}

std::string backups_table(const catalog::Catalog& catalog, bool colour) {
    using table::Align;
    auto records = records_of(catalog);
    // Fractions of a second count here although the rows don't show them; records with equal times
    // stay in catalog order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Backup* a, const Backup* b) { return a->start_time() < b->start_time(); });

    table::Table out;
    std::vector<table::Cell> header;
    for (const char* key : k_columns) {
        header.push_back(table::Cell{tolmen::Tolmen::tolmen(key), Align::Center, table::Colour::Blue});
    }
    out.add_row(std::move(header));
    for (const Backup* record : records) {
        // One text per entry of `k_columns`, in the same order.
        const std::string texts[] = {
            record->identifier().text(),
            record->status().to_string(),
            record->size().to_string(),
            or_dash(record->compressed_size, [](const auto& size) { return size.to_string(); }),
            record->kind.to_string(),
            or_dash(record->start_lsn_value(), [](const auto& lsn) { return lsn.to_string(); }),
            or_dash(record->parent, [](const auto& id) { return id.text(); }),
            local_time_text(record->start_time(), false),
            or_dash(record->end_time(), [](const auto& time) { return local_time_text(time, false); }),
            or_dash(record->comment, [](const auto& comment) { return comment; }),
        };
        std::vector<table::Cell> row;
        for (const std::string& text : texts) {
            row.push_back(table::Cell{text, Align::Center, table::Colour::None});
        }
        out.add_row(std::move(row));
    }
    return out.render(colour);
}

Json backups_export(const catalog::Catalog& catalog) {
    auto records = records_of(catalog);
    // Starts at 10.9 s and 10.2 s are equal here and stay in catalog order, while the table puts
    // 10.2 first.
    std::stable_sort(records.begin(), records.end(), [](const Backup* a, const Backup* b) {
        return std::chrono::floor<std::chrono::seconds>(a->start_time()) <
               std::chrono::floor<std::chrono::seconds>(b->start_time());
    });
    Json list = Json::array();
    for (const Backup* record : records) {
        // The ordered JSON type writes keys in the order they are first assigned, so moving these
        // lines changes the output.
        Json entry = Json::object();
        entry["identifier"] = record->identifier().text();
        entry["status"] = catalog::backup::to_json(record->status());
        entry["size"] = record->size().bytes();
        // Both branches are wrapped in `Json` to give the conditional one type; the key is present
        // even when the value is null.
        entry["compressed_size"] = record->compressed_size ? Json(record->compressed_size->bytes()) : Json(nullptr);
        entry["kind"] = catalog::backup::to_json(record->kind);
        entry["start_lsn"] = record->start_lsn_value() ? Json(record->start_lsn_value()->to_string()) : Json(nullptr);
        entry["start_time"] = local_time_text(record->start_time(), true);
        entry["end_time"] = record->end_time() ? Json(local_time_text(*record->end_time(), true)) : Json(nullptr);
        entry["parent"] = record->parent ? Json(record->parent->text()) : Json(nullptr);
        entry["comment"] = record->comment ? Json(*record->comment) : Json(nullptr);
        // Where the backup lies, for a script that decides which backups a restore onto
        // a timeline can start from: the timeline the restore judges it by (its stop's,
        // else its start's) and the position it ends at.
        const auto timeline = record->stop_lsn_timeline() ? record->stop_lsn_timeline() : record->start_lsn().timeline;
        entry["timeline"] = timeline ? Json(*timeline) : Json(nullptr);
        entry["stop_lsn"] = record->stop_lsn_value() ? Json(record->stop_lsn_value()->to_string()) : Json(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

std::string backups_export_text(const catalog::Catalog& catalog) {
    // Texts that are not valid UTF-8 (a hand-edited comment) are shown with U+FFFD
    // rather than failing the listing.
    return backups_export(catalog).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<void, ::errors::IoError> write_backups_list(const catalog::Catalog& catalog, ListFormat format,
                                                          std::ostream& out, bool colour) {
    if (format == ListFormat::Table) {
        out << backups_table(catalog, colour);
        out.flush();
        return {};
    }
    const std::string text = backups_export_text(catalog);
    // Cleared so that a code found after a failure doesn't stem from some earlier call.
    errno = 0;
    out << text;
    // Without the flush, buffered text could fail to reach its target after the check below had
    // already passed.
    out.flush();
    if (!out) {
        // Saved before anything else can overwrite it. It is still zero when the stream fails
        // without a system call setting it, for example when it was already in a failed state; the
        // general message then stands in.
        const int code = errno;
        return std::unexpected(code != 0 ? ::errors::IoError(code)
                                         : ::errors::IoError::other("failed to write the list of backups"));
    }
    return {};
}

}  // namespace dorvane::subcommands::backup
