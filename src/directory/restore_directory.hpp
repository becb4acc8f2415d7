// A directory that holds one backup's files: a plain copy of a data directory, or the
// tar-in-LZ4 archives of a compressed backup. It is never created.
//
// With `parallel` set, walks of this directory hand their entries to the workers of the
// current arena; without it they run entry by entry in the calling thread (a restore
// to a remote host). Walks never follow links.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "catalog/backward_compatibility/versions/versions.hpp"
#include "directory/database_directory.hpp"
#include "directory/directory.hpp"

namespace dorvane::directory::restore_directory {

namespace versions = catalog::backward_compatibility::versions;

class RestoreDir : public GenericDirectoryOps<RestoreDir> {
public:
    // An existing directory that holds a backup (`fs_utils::is_valid_backup_directory`).
    // A missing path or a non-directory is `IsNotADirectory` and nothing is created;
    // a directory without a backup is `InvalidRestoreDir`; a failed listing `CommonError`.
    [[nodiscard]] static std::expected<RestoreDir, Error> new_(std::filesystem::path path, bool parallel);
    // Wraps a directory that the backup-directory check already accepted.
    [[nodiscard]] static RestoreDir wrap_checked(Directory dir, bool parallel) {
        return RestoreDir(std::move(dir), parallel);
    }

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }
    [[nodiscard]] bool parallel() const { return parallel_; }
    // Keeps the path and drops `parallel`.
    [[nodiscard]] Directory into_directory() && { return std::move(inner_); }

    // The main archive of a compressed backup: <dir>/<name of dir>.tar.lz4. None when
    // the backup is plain. `listed` is false when the directory could not be listed.
    struct VersionSource {
        bool listed = false;
        std::optional<std::filesystem::path> archive;
    };
    [[nodiscard]] VersionSource version_source() const;

    // The server release of the backup. A directory that cannot be listed gives
    // `Undefined`, no error. For a compressed backup "NXD_VERSION" is first extracted
    // from the main archive into the backup directory, where it stays; the extraction
    // is `unpack_specified_file(archive, entry, destination)` of the archive module,
    // returning std::expected<void, E>, and its failure is `GetVersionFromArchiveError`.
    // Then "NXD_VERSION" of the backup directory is read as a data directory's is.
    template <class UnpackSpecifiedFile>
    [[nodiscard]] std::expected<versions::BaseVersion, versions::Error> nxd_version(
        UnpackSpecifiedFile&& unpack_specified_file) const {
        const VersionSource source = version_source();
        if (!source.listed) {
            return versions::BaseVersion::Undefined;
        }
        if (source.archive) {
            auto unpacked = unpack_specified_file(*source.archive, std::filesystem::path("NXD_VERSION"), as_path());
            if (!unpacked) {
                return std::unexpected(
                    versions::get_version_from_archive_error(::errors::share(std::move(unpacked).error())));
            }
        }
        return database_directory::read_nxd_version(as_path());
    }

    // Every entry below the backup directory and every listing error, links not
    // followed; on the workers of the current arena with `parallel`, else in the
    // calling thread in walker order.
    template <class Action>
    [[nodiscard]] auto try_parallel_walk_with(Action&& action) const {
        return fs_utils::try_parallel_walk_with(as_path(), fs_utils::Links::NotFollowed, mode(),
                                                std::forward<Action>(action));
    }

    // The relation trees of the backup: each direct entry whose own name begins with
    // "global", "base" or "PG_14_" is walked in full, its own entry first (see
    // fs_utils/walks.hpp); listing errors of the first level are dropped, those below
    // reach the action. Runs as `try_parallel_walk_with`.
    template <class Action>
    [[nodiscard]] auto try_parallel_walk_in_tables_with(Action&& action) const {
        return fs_utils::try_parallel_walk_in_tables_with(as_path(), mode(), std::forward<Action>(action));
    }

private:
    RestoreDir(Directory dir, bool parallel) : inner_(std::move(dir)), parallel_(parallel) {}

    [[nodiscard]] walk::Mode mode() const { return parallel_ ? walk::Mode::Parallel : walk::Mode::Sequential; }

    Directory inner_;
    bool parallel_;
};

}  // namespace dorvane::directory::restore_directory
