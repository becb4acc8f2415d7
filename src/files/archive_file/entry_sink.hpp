// Where the entries of an archive go as it is unpacked: a local tree (one writer, or
// several), or the host of a remote restore. The entry loop of the unpacking reads
// the archive and hands each entry that belongs in the target to a sink; which sink
// was chosen once, where the target was made.
#pragma once

#include <expected>
#include <filesystem>

#include "files/archive_file/archive_error.hpp"

namespace dorvane::files::archive_file {

namespace tar {
struct Entry;
class TarReader;
}  // namespace tar

class EntrySink {
public:
    virtual ~EntrySink() = default;

    // Unpacks the reader's current entry at `relative` (cleaned, not empty) below the
    // sink's root.
    [[nodiscard]] virtual std::expected<void, archive_functions::Error> extract(const tar::Entry& entry,
                                                                               const std::filesystem::path& relative,
                                                                               tar::TarReader& reader) = 0;
    // Waits for the writes still running and reports the first that failed.
    [[nodiscard]] virtual std::expected<void, archive_functions::Error> finish() = 0;
};

}  // namespace dorvane::files::archive_file
