// The copy engine: copies a data directory into a new backup directory, and a plain
// backup directory back into an empty data directory.
//
// A run lists the whole source first, then makes every directory of the target, then
// copies the files on the workers of a pool of its own, the largest first so that no
// worker is left with a long tail, and last gives each target directory the mode of
// its source directory. Skip rules are applied to the paths below the source root.
// The source is only read. The first error ends the run; nothing done is undone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

#include "fs_utils/error.hpp"
#include "progressbar.hpp"

namespace dorvane::fs_utils {

// The worker count of a copy run and whether "pg_wal" is copied.
struct CopyParameters {
    std::optional<std::uint64_t> jobs;  // absent or 0: one worker per logical processor
    bool include_wal = false;

    [[nodiscard]] static CopyParameters new_(std::optional<std::uint64_t> jobs, bool include_wal) {
        return CopyParameters{jobs, include_wal};
    }
};

// What a copy run copies: from the source root into the target root. The chain of an
// incremental backup and the page-signature index of its full backup join these two
// paths with the incremental copy.
struct CopyableObject {
    std::filesystem::path source;
    std::filesystem::path target;

    [[nodiscard]] static CopyableObject new_(std::filesystem::path source, std::filesystem::path target) {
        return CopyableObject{std::move(source), std::move(target)};
    }
};

// The copy engine of one backup run. The compressed archive becomes a second
// alternative beside the plain copy.
struct BackupType {
    std::variant<CopyableObject> kind;

    [[nodiscard]] static BackupType copy(CopyableObject copyable) { return BackupType{std::move(copyable)}; }
};

// Copies the data directory into the backup directory (links followed, so tablespaces
// land below pg_tblspc/<oid> as real directories). With `parallel` the files are
// copied by `parameters.jobs` workers, otherwise by one. Returns the bytes copied.
[[nodiscard]] std::expected<std::uint64_t, Error> copy_files_to_backup(BackupType engine,
                                                                       const CopyParameters& parameters,
                                                                       const progressbar::MaybeProgressBar& progress,
                                                                       bool parallel);

// Copies a plain backup directory into the target data directory (links in the backup
// are not followed and not copied). `include_wal` decides whether files below "pg_wal"
// are copied; `parallel` as above (a restore from a directory whose walks are not
// parallel runs on one worker). Returns the bytes copied.
[[nodiscard]] std::expected<std::uint64_t, Error> copy_files_from_backup(CopyableObject copyable,
                                                                         const CopyParameters& parameters,
                                                                         const progressbar::MaybeProgressBar& progress,
                                                                         bool include_wal, bool parallel);

}  // namespace dorvane::fs_utils
