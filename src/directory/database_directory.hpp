// A server data directory: a directory that held the entries "global", "base" and
// "pg_tblspc" when it was checked.
//
// Besides the shared operations it answers what the commands ask of a data directory:
// where its tablespace links are ("pg_tblspc"), which server release wrote it (the file
// "NXD_VERSION"), and which of its files are relation files that carry page checksums.
// Its walks follow links, so the tablespaces linked from "pg_tblspc" are walked through
// their links.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "catalog/backward_compatibility/versions/versions.hpp"
#include "directory/directory.hpp"

namespace dorvane::directory::database_directory {

namespace versions = catalog::backward_compatibility::versions;

// Whether `dir` has the layout of a data directory: its direct entries (links not
// followed) must hold "global", "base" and "pg_tblspc", of any kind. A failed listing
// is `CommonError`.
[[nodiscard]] std::expected<bool, Error> is_valid_database(const Directory& dir);

// The server release written in the file "NXD_VERSION" of `dir`: the whole file as
// UTF-8 text, trimmed of white space at both ends. `ParseVersionError` when it cannot
// be read or is not UTF-8, `UnknownVersion` when the text names no release.
[[nodiscard]] std::expected<versions::BaseVersion, versions::Error> read_nxd_version(const std::filesystem::path& dir);

class DatabaseDir : public GenericDirectoryOps<DatabaseDir> {
public:
    // Opens the path and checks the layout; nothing is created. A path that cannot be
    // examined (a missing one) is `InvalidDatabaseDir` with the system's error as its
    // cause, anything but a directory `IsNotADirectory`.
    [[nodiscard]] static std::expected<DatabaseDir, Error> new_(std::filesystem::path path);
    // No check and nothing created: the target of a restore before it is filled.
    [[nodiscard]] static DatabaseDir new_stub(std::filesystem::path path) {
        return DatabaseDir(Directory::new_stub(std::move(path)));
    }
    // Wraps a directory that the data-directory check already accepted.
    [[nodiscard]] static DatabaseDir wrap_checked(Directory dir) { return DatabaseDir(std::move(dir)); }

    [[nodiscard]] const Directory& inner() const { return inner_; }
    [[nodiscard]] const std::filesystem::path& as_path() const { return inner_.as_path(); }

    // "pg_tblspc" of the data directory, created with mode 0750 when missing;
    // `IsNotADirectory` when something else is there.
    [[nodiscard]] std::expected<Directory, Error> tablespaces_dir() const;
    // The release in "NXD_VERSION" (`read_nxd_version`).
    [[nodiscard]] std::expected<versions::BaseVersion, versions::Error> nxd_version() const {
        return read_nxd_version(as_path());
    }
    // The relation files that carry page checksums: regular files (links followed)
    // below "global", "base" or "pg_tblspc" of the data directory (names below it
    // only), not on the page-checksum skip list and not a visibility-map or free-space-
    // map fork. Tested on the workers of the current arena; entries that cannot be
    // listed are left out. No defined order.
    [[nodiscard]] std::vector<std::filesystem::path> table_files() const;

    // Every entry below the data directory, links followed, on the workers of the
    // current arena; the action also gets the listing errors.
    template <class Action>
    [[nodiscard]] auto try_parallel_walk_with(Action&& action) const {
        return fs_utils::try_parallel_walk_with(as_path(), fs_utils::Links::Followed, walk::Mode::Parallel,
                                                std::forward<Action>(action));
    }

    // The entries directly in "pg_tblspc" (each tablespace link as a link), on the
    // workers of the current arena. "pg_tblspc" is taken with `tablespaces_dir` first;
    // its failure is handed to `wrap_dir_error` (directory::Error -> the action's error
    // type) and returned before anything is walked.
    template <class Action, class WrapDirError>
    [[nodiscard]] auto try_parallel_walk_in_tablespaces_dir_with(Action&& action, WrapDirError&& wrap_dir_error) const
        -> std::expected<void, walk::action_error_t<Action, walk::Item>> {
        if (auto dir = tablespaces_dir(); !dir) {
            return std::unexpected(wrap_dir_error(std::move(dir).error()));
        }
        return fs_utils::try_parallel_walk_in_tablespaces_dir_with(as_path(), std::forward<Action>(action));
    }

    // The entries two levels below the link pg_tblspc/<oid> (the database directories
    // in the tablespace's version directory), the link followed, on the workers of the
    // current arena. "pg_tblspc" is checked as above.
    template <class Action, class WrapDirError>
    [[nodiscard]] auto try_parallel_walk_in_tablespace_with(std::uint32_t oid, Action&& action,
                                                            WrapDirError&& wrap_dir_error) const
        -> std::expected<void, walk::action_error_t<Action, walk::Item>> {
        if (auto dir = tablespaces_dir(); !dir) {
            return std::unexpected(wrap_dir_error(std::move(dir).error()));
        }
        return fs_utils::try_parallel_walk_in_tablespace_with(as_path(), oid, std::forward<Action>(action));
    }

private:
    explicit DatabaseDir(Directory dir) : inner_(std::move(dir)) {}

    Directory inner_;
};

}  // namespace dorvane::directory::database_directory
