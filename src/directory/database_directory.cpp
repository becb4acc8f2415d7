/*
 * Recognizes a server data directory, reads its release and collects its relation files.
 * `DatabaseDir::new_` runs its checks in a fixed order: the path can be examined, it is a
 * directory, and it holds the expected entries; only then is the object made. `tablespaces_dir` is
 * the one operation here that may create something on disk. `table_files` filters a parallel walk
 * through `is_table_file`, with the result list as the only state its workers share.
 */
#include "directory/database_directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "fs_utils/paths.hpp"
#include "nxd_checksums/directory_utils.hpp"
#include "sys/sys.hpp"

namespace dorvane::directory::database_directory {

namespace fs = std::filesystem;

namespace {

bool has_entry(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Trims white space from both ends: ASCII white space and the Unicode spaces a text
// editor may leave (no-break space, the en/em spaces, line and paragraph separators,
// the ideographic space, the byte-order mark).
std::string_view trim(std::string_view text) {
    // These take more than one byte each in UTF-8, so they are compared as whole prefixes and
    // suffixes and not looked up as single characters. The caller has already made sure that the
    // text is UTF-8, so a match cannot cut a character in half.
    static constexpr std::string_view k_wide_spaces[] = {
        "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
        "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\u0085", "\uFEFF"};
    constexpr std::string_view k_ascii = " \t\n\v\f\r";
    // Passes repeat until one removes nothing, since both sorts of space can be mixed. At most one
    // ASCII character goes per pass: " 12\n" loses the space first, then the line break, and a
    // third pass ends the loop. The empty test guards `front` and `back`.
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (k_ascii.find(text.front()) != std::string_view::npos) {
            text.remove_prefix(1);
            changed = true;
        } else if (k_ascii.find(text.back()) != std::string_view::npos) {
            text.remove_suffix(1);
            changed = true;
        }
        for (std::string_view space : k_wide_spaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return text;
}

// Relies on `path_text` returning valid UTF-8 unchanged and altering anything else, so equality is
// the test.
bool is_utf8(std::string_view text) { return ::errors::path_text(fs::path(std::string(text))) == text; }

// The test a table file passes, on the walked entry's path below the data directory.
bool is_table_file(const walk::Entry& entry) {
    // A match at any depth counts, but names above the data directory do not: with the data
    // directory "/srv/base/data", "pg_wal/x" is refused and "base/5/1259" goes on to the next
    // tests.
    bool in_relation_tree = false;
    for (const fs::path& name : entry.relative) {
        if (name == "global" || name == "base" || name == "pg_tblspc") {
            in_relation_tree = true;
            break;
        }
    }
    // The name tests come before `stat`, so the system call is made only for entries that pass
    // them.
    if (!in_relation_tree || nxd_checksums::directory_utils::is_skip_file(entry.path)) {
        return false;
    }
    struct ::stat st {};
    // `stat` follows links, so a link to a regular file passes, while a dangling link or a file
    // removed since the listing is quietly left out.
    if (::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // Copied into a string because `filename()` returns a temporary, which the views below would
    // outlive. "16384_vm" and "16384_fsm" are refused here; "16384" and "16384.1" pass.
    const std::string name = entry.path.filename().native();
    return !std::string_view(name).ends_with("_vm") && !std::string_view(name).ends_with("_fsm");
}

}  // namespace

std::expected<bool, Error> is_valid_database(const Directory& dir) {
    auto list = fs_utils::directory_names(dir.as_path(), false);
    if (!list) {
        return std::unexpected(common_error(std::move(list).error()));
    }
    return has_entry(*list, "global") && has_entry(*list, "base") && has_entry(*list, "pg_tblspc");
}

std::expected<versions::BaseVersion, versions::Error> read_nxd_version(const fs::path& dir) {
    const fs::path file = dir / "NXD_VERSION";
    auto text = sys::read_file(file);
    if (!text) {
        return std::unexpected(versions::parse_version_error(std::move(text).error()));
    }
    // Must come before `trim`, which compares whole UTF-8 sequences.
    if (!is_utf8(*text)) {
        return std::unexpected(
            versions::parse_version_error(::errors::IoError::other("stream did not contain valid UTF-8", file)));
    }
    const std::string_view trimmed = trim(*text);
    auto version = versions::parse_base_version(trimmed);
    if (!version) {
        return std::unexpected(versions::unknown_version(std::string(trimmed)));
    }
    return *version;
}

std::expected<DatabaseDir, Error> DatabaseDir::new_(fs::path path) {
    // A data directory is only ever read: one that is not there is refused as it is,
    // never made (a mistyped -D would leave an empty directory behind).
    if (auto status = sys::stat(path); !status) {
        // Built by hand because `invalid_database_dir` takes no cause. Kind and key are the same,
        // so callers see one error whether the path cannot be examined or the layout is wrong.
        const tolmen::Args args{{"path", ::errors::path_text(path)}};
        return std::unexpected(Error(ErrorKind::InvalidDatabaseDir, ::errors::Message::keyed("invalid_database_dir", args),
                                     ::errors::share(std::move(status).error())));
    }
    // With `create` false the mode is not used. The `stat` above is needed because this call would
    // report a missing path as `IsNotADirectory`.
    auto dir = Directory::new_internal(std::move(path), false, 0750);
    if (!dir) {
        return std::unexpected(std::move(dir).error());
    }
    auto valid = is_valid_database(*dir);
    if (!valid) {
        return std::unexpected(std::move(valid).error());
    }
    if (!*valid) {
        return std::unexpected(invalid_database_dir(dir->as_path()));
    }
    return DatabaseDir(std::move(*dir));
}

std::expected<Directory, Error> DatabaseDir::tablespaces_dir() const {
    return Directory::new_internal(join("pg_tblspc"), true, 0750);
}

std::vector<fs::path> DatabaseDir::table_files() const {
    std::mutex mutex;
    std::vector<fs::path> found;
    walk::Walker walker(as_path(), walk::Options{.follow_links = true});
    (void)walk::for_each(
        walker,
        [&](const walk::Item& item) -> std::expected<void, int> {
            // An item without a value is a listing error and is skipped. The file test runs before
            // the lock is taken, so the workers do not wait for each other's `stat` calls.
            if (item && is_table_file(*item)) {
                std::lock_guard lock(mutex);
                found.push_back(item->path);
            }
            // Success is returned for errors too, so one unreadable directory does not end the
            // walk through the action; this is also why the walk's result is discarded.
            return {};
        },
        walk::Mode::Parallel);
    return found;
}

}  // namespace dorvane::directory::database_directory
