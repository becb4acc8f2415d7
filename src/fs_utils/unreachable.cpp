/*
 * Decides whether an error met while walking a data directory costs the copy one entry or the
 * whole run. `passed_over` is asked first, and when it answers false, `walk_failure` turns the
 * same error into the one to report. Both work on the path below `root` and use `layout_link` to
 * single out links the copy needs. Links and vanished files are looked up on disk again, so the
 * answer follows the state at the call, not at the listing.
 */
#include "fs_utils/unreachable.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>

#include "fs_utils/paths.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "dorvane::fs_utils";

void warn(const char* key, tolmen::Args args) {
    if (logging::enabled(logging::Level::Warn)) {
        logging::warn(k_log_target, "{}", tolmen::Tolmen::tolmen(key, std::move(args)));
    }
}

// The links a copy of the cluster cannot do without: the WAL directory when its files
// are copied, and a tablespace's link directly in "pg_tblspc".
bool layout_link(const fs::path& relative, bool include_wal) {
    // Counts path components: "pg_tblspc/16384" has 2 and qualifies, "pg_tblspc/16384/x" has 3 and
    // does not.
    const auto names = std::distance(relative.begin(), relative.end());
    if (names == 1 && relative == "pg_wal") {
        return include_wal;
    }
    return names == 2 && *relative.begin() == "pg_tblspc";
}

bool is_link(const fs::path& path) {
    const auto status = sys::lstat(path);
    return status && S_ISLNK(status->st_mode);
}

}  // namespace

bool vanished(const fs::path& path) {
    struct ::stat st {};
    // `errno` is read only after `lstat` failed. A dangling link still stands here, and a failure
    // such as EACCES does not prove absence, so both give false.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
        return false;
    }
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("file_vanished_msg", {{"file_path", errors::path_text(path)}}));
    }
    return true;
}

bool passed_over(const walk::WalkError& error, const fs::path& root, bool include_wal, bool warn_of_it) {
    const std::string shown = errors::path_text(error.path());
    // Comes before the layout tests, so it holds for every path, needed links included.
    if (error.code() == ENAMETOOLONG) {
        if (warn_of_it) {
            warn("path_too_long_skipped", {{"path", shown}});
        }
        return true;
    }
    const auto relative = strip_root(error.path(), root);
    // An error on `root` itself, or on a path not below it, is not passed over.
    if (!relative || relative->empty()) {
        return false;
    }
    if (!include_wal && *relative->begin() == "pg_wal") {
        // Not copied at all: whatever it leads to does not matter.
        return true;
    }
    // A link back to a directory above it, found by the walker; the ELOOP case further down is the
    // system giving up on resolving a link.
    if (error.is_loop()) {
        if (layout_link(*relative, include_wal)) {
            return false;
        }
        if (warn_of_it) {
            warn("link_back_skipped", {{"path", shown}, {"ancestor", errors::path_text(*error.loop_ancestor())}});
        }
        return true;
    }
    // A file or directory is passed over only if the walk got ENOENT and it is still gone now; a
    // permission error, for one, fails the walk.
    if (!is_link(error.path())) {
        return error.code() == ENOENT && vanished(error.path());
    }
    if (layout_link(*relative, include_wal)) {
        return false;
    }
    if (warn_of_it) {
        switch (error.code()) {
            case ENOENT:
            case ENOTDIR: warn("dangling_link_skipped", {{"path", shown}}); break;
            case ELOOP: warn("link_loop_skipped", {{"path", shown}}); break;
            default:
                warn("unreachable_link_skipped",
                     {{"path", shown}, {"reason", errors::IoError(error.code()).text()}});
                break;
        }
    }
    return true;
}

Error walk_failure(walk::WalkError error, const fs::path& root) {
    const auto relative = strip_root(error.path(), root);
    // Passing true makes "pg_wal" count as needed. Without WAL, `passed_over` has already let its
    // errors go, so they do not arrive here.
    if (relative && !relative->empty() && (error.is_loop() || is_link(error.path())) &&
        layout_link(*relative, true)) {
        // If the link cannot be read, the error carries an empty target.
        const auto target = sys::readlink(error.path());
        const fs::path path = error.path();
        errors::IoError cause = error.is_loop() ? errors::IoError(ELOOP, path) : errors::IoError(error.code(), path);
        return common_error(
            common_errors::layout_link_broken(path, target ? *target : fs::path(), std::move(cause)));
    }
    return wd_error(std::move(error));
}

}  // namespace dorvane::fs_utils
