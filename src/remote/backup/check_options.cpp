// The option check of the streaming branch.
#include "logging/logging.hpp"
#include "remote/backup/streaming_backup.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::remote::backup {

void check_options(StreamingOptions& options) {
    if (options.wal_method == WalMethod::Stream || !options.slot_name) {
        return;
    }
    if (logging::enabled(logging::Level::Warn)) {
        logging::warn("dorvane::remote::backup", "{}",
                      tolmen::Tolmen::tolmen("slotname_without_stream", {{"slot_name", *options.slot_name}}));
    }
    // The reset comes last because the warning above still reads the name. With no name left,
    // slot_parameters falls back to a temporary slot named after the backup.
    options.slot_name.reset();
}

}  // namespace dorvane::remote::backup
