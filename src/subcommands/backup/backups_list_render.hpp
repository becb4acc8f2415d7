// What `list` prints: the backups of a catalog as a table or as a JSON array.
//
// Both outputs take the records oldest first. The table compares the full start times;
// the JSON export compares them to the whole second, so backups started within one
// second keep the catalog's order (by identifier). Times are shown in the host's local
// time zone without fractions of a second.
//
// How the `list` handler uses this:
//
//   const bool json = opt.json_output;
//   auto written = write_backups_list(common.catalog, json ? ListFormat::Json : ListFormat::Table,
//                                     std::cout, dorvane::terminal::takes_colour(STDOUT_FILENO));
//   if (!written) -> OutputSerializationError ("catalog_serialization_error") with
//                    written.error() as its cause
//
// The table never fails (print errors are ignored); only the JSON export reports a
// write error. Nothing here logs, and the catalog is only read.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "errors/error.hpp"

namespace dorvane::subcommands::backup {

enum class ListFormat { Table, Json };

// Writes the list in `format` to `out`. `colour` paints the table's header blue (pass
// `terminal::takes_colour(STDOUT_FILENO)` when `out` is standard output); the JSON ignores it.
[[nodiscard]] std::expected<void, ::errors::IoError> write_backups_list(const catalog::Catalog& catalog,
                                                                        ListFormat format, std::ostream& out,
                                                                        bool colour);

// The table: a header of ten localised column names ("column_id", "column_status",
// "column_size", "column_compressed_size", "column_kind", "column_start_lsn",
// "column_parent", "column_start_time", "column_end_time", "column_comment") and one
// centred row per backup; a missing value is an em dash.
[[nodiscard]] std::string backups_table(const catalog::Catalog& catalog, bool colour);

// The JSON export: an array of {identifier, status, size, compressed_size, kind,
// start_lsn, start_time, end_time, parent, comment, timeline, stop_lsn}, the same in
// every language. `timeline` is the stop's timeline, else the start's, as a restore
// judges the backup; it and `stop_lsn` are null where the record has none.
[[nodiscard]] nlohmann::ordered_json backups_export(const catalog::Catalog& catalog);

// The pretty text of the export followed by one line break ("[]\n" for no backups).
[[nodiscard]] std::string backups_export_text(const catalog::Catalog& catalog);

// A record time in the local zone, to the whole second (never rounded up):
// "2024-03-05 14:07:09 +03:00" for the table, "2024-03-05T14:07:09+03:00" with `iso`.
// The offset shows its seconds only when it has some.
[[nodiscard]] std::string local_time_text(catalog::DateTime time, bool iso);

}  // namespace dorvane::subcommands::backup
