/*
 * Connects the `list` options to the renderer: the catalog comes from the common options, the text
 * goes to standard output, and a failed write becomes the command's error.
 */
#include "subcommands/backup/backups_list.hpp"

#include <unistd.h>

#include <iostream>

#include "subcommands/backup/backups_list_render.hpp"
#include "terminal.hpp"

namespace dorvane::subcommands::backup::backups_list {

// Prints the catalog as a table, or as JSON with --json, on standard output.
std::expected<void, Error> BackupsListOpt::backups_list(app::CommonOptions common) {
    const auto format = json_output ? ListFormat::Json : ListFormat::Table;
    auto written = write_backups_list(common.catalog, format, std::cout, terminal::takes_colour(STDOUT_FILENO));
    if (!written) {
        // The I/O error travels as the cause beneath the keyed message. Only the JSON form can
        // lead here, because the table form returns success even after a failed print.
        return std::unexpected(Error(ErrorKind::OutputSerializationError,
                                     ::errors::Message::keyed("catalog_serialization_error"),
                                     ::errors::share(std::move(written).error())));
    }
    return {};
}

}  // namespace dorvane::subcommands::backup::backups_list
