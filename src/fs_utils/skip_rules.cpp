/*
 * Decides from names alone what a copy leaves out and where relation files belong. The skip tests
 * run through any_component, which looks at each name of a path, so one matching name high up
 * decides for everything below it. The tests of relation places instead split the path with
 * names_of and compare its length with database_depth, so there the position of a name counts. No
 * state is kept; the lists at the top are the whole configuration.
 */
#include "fs_utils/skip_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "errors/error.hpp"
#include "fs_utils/paths.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

// should_skip_file consults this list alone, so the names in k_pid_files have to stand here as
// well.
constexpr std::array<std::string_view, 10> k_skipped_files{
    "nxd-cdc.map",     "dorvane.conf",     "nxdmaster.pid",        "tablespace_map",           "postmaster.opts",
    "pg_internal.init", "nxd-cdc.map.temp", "current_logfiles.tmp", "postgresql.auto.conf.tmp", "postmaster.pid",
};

// The running server's process-id file, under either name: a copy that holds it
// will not start, and tools that read it would act on the server it came from.
constexpr std::array<std::string_view, 2> k_pid_files{"nxdmaster.pid", "postmaster.pid"};

// Matched as whole names at any depth: "pg_replslot/s1/state" is caught by its first name,
// "pg_replslot2" is not.
constexpr std::array<std::string_view, 7> k_skipped_directories{
    "pg_stat_tmp", "pg_replslot", "pg_dynshmem", "pg_notify", "pg_serial", "pg_snapshots", "pg_subtrans",
};

constexpr std::string_view k_wal_directory = "pg_wal";
constexpr std::string_view k_temporary_prefix = "pgsql_tmp";
constexpr std::string_view k_tablespaces_directory = "pg_tblspc";
constexpr std::string_view k_tablespace_version_prefix = "PG_14_";

// Calls `test` on each name of a path (a leading "/" and empty trailing names are not
// names) until it answers true.
template <class Test>
bool any_component(const fs::path& path, Test test) {
    for (const fs::path& component : path) {
        const std::string& name = component.native();
        if (name.empty() || name == "/") {
            continue;
        }
        if (test(std::string_view(name))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool should_skip_file(const fs::path& file) {
    const fs::path name = file.filename();
    for (std::string_view skipped : k_skipped_files) {
        if (name.native() == skipped) {
            return true;
        }
    }
    return false;
}

bool is_pid_file(const fs::path& file) {
    const fs::path name = file.filename();
    for (std::string_view pid_file : k_pid_files) {
        if (name.native() == pid_file) {
            return true;
        }
    }
    return false;
}

bool is_temporary(const fs::path& relative) {
    return any_component(relative, [](std::string_view name) { return name.starts_with(k_temporary_prefix); });
}

bool should_skip_directory(const fs::path& relative, bool include_wal) {
    return any_component(relative, [&](std::string_view name) {
        if (name.starts_with(k_temporary_prefix)) {
            return true;
        }
        for (std::string_view skipped : k_skipped_directories) {
            if (name == skipped) {
                return true;
            }
        }
        return !include_wal && name == k_wal_directory;
    });
}

bool should_skip_subdirectory(const fs::path& relative, bool include_wal) {
    // Testing the parent is what keeps the skipped directory itself: "pg_replslot" has an empty
    // parent and stays, while "pg_replslot/s1" is judged by "pg_replslot" and goes.
    const fs::path parent = relative.parent_path();
    if (parent.empty() || relative == fs::path(k_wal_directory) / "archive_status") {
        return false;
    }
    return should_skip_directory(parent, include_wal);
}

bool is_unlisted_tablespace(const fs::path& relative, const std::vector<std::string>& listed) {
    auto name = relative.begin();
    // The iterator moves to the second name only when the first is "pg_tblspc". The directory
    // alone ends there and is not unlisted; "pg_tblspc/16385/x" is judged by "16385", however deep
    // the path goes.
    if (name == relative.end() || name->native() != k_tablespaces_directory || ++name == relative.end()) {
        return false;
    }
    return std::find(listed.begin(), listed.end(), name->native()) == listed.end();
}

bool is_in_subdir_of(const fs::path& relative, std::string_view text) {
    return any_component(relative, [&](std::string_view name) {
        return errors::path_text(fs::path(name)).find(text) != std::string::npos;
    });
}

bool is_tablespaces_dir(const fs::path& relative) {
    if (relative.filename() == fs::path(k_tablespaces_directory)) {
        return false;
    }
    return any_component(relative, [](std::string_view name) { return name.starts_with(k_tablespaces_directory); });
}

bool belongs_to_tablespace(const fs::path& relative) {
    return any_component(relative, [](std::string_view name) { return name.starts_with(k_tablespace_version_prefix); });
}

bool belongs_to_tablespace_below(const fs::path& path, const fs::path& root) {
    const auto relative = strip_root(path, root);
    return relative && belongs_to_tablespace(*relative);
}

namespace {

// The names of `relative` that are not empty.
std::vector<std::string> names_of(const fs::path& relative) {
    std::vector<std::string> names;
    for (const fs::path& name : relative) {
        if (!name.empty()) {
            names.push_back(name.native());
        }
    }
    return names;
}

bool is_number(std::string_view name) {
    // An empty name needs its own test, because all_of is true for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How many names lead to the directories of databases below `names.front()`: 1 below
// "base" and a version directory at the top, 3 below "pg_tblspc"; 0 for "global" (its
// files lie directly in it); none elsewhere.
std::optional<std::size_t> database_depth(const std::vector<std::string>& names) {
    // The list must not be empty, or front() is undefined; both callers return before this when
    // there are no names.
    const std::string& top = names.front();
    if (top == "global") {
        return 0;
    }
    if (top == "base" || top.starts_with("PG_")) {
        return 1;
    }
    if (top == "pg_tblspc") {
        return 3;
    }
    return std::nullopt;
}

}  // namespace

bool is_relation_file_place(const fs::path& relative) {
    const auto names = names_of(relative);
    if (names.empty()) {
        return false;
    }
    const auto depth = database_depth(names);
    // Besides the names counted by the depth, a relation file has the top name and its own.
    // "base/5/1259" has depth 1 and 3 names, with the database at names[1];
    // "pg_tblspc/16385/PG_14_x/5/1259" has depth 3 and 5 names, with the database at names[3].
    if (!depth || names.size() != *depth + 2) {
        return false;
    }
    return *depth == 0 || is_number(names[*depth]);
}

bool is_unread_directory(const fs::path& relative) {
    const auto names = names_of(relative);
    if (names.empty() || is_temporary(relative)) {
        return false;
    }
    const auto depth = database_depth(names);
    if (!depth) {
        return false;
    }
    // "base/old" has depth 1 and 2 names, so its last name stands where a database's number
    // belongs. Depth 0 is left out because "global" has no database level.
    if (*depth > 0 && names.size() == *depth + 1) {
        return !is_number(names.back());  // in "base" or a version directory: not a database
    }
    // A directory that stands where a relation file would, such as "base/5/extra" or
    // "global/extra", has the same shape of path, so the file test answers for it too.
    return is_relation_file_place(relative);  // inside a database directory or "global"
}

bool is_tablespace_version_name(std::string_view name, std::string_view major_version) {
    if (name.starts_with(k_tablespace_version_prefix)) {
        return true;
    }
    if (major_version.empty() || !name.starts_with("PG_")) {
        return false;
    }
    const std::string_view rest = name.substr(3);
    // The underscore must follow the version at once: with "15", "PG_15_1" leaves "_1" and passes,
    // while "PG_150_1" leaves "0_1" and fails.
    return rest.starts_with(major_version) && rest.substr(major_version.size()).starts_with('_');
}

bool is_archived_backup(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.size() >= 7 && std::string_view(name).ends_with("tar.lz4")) {
            return true;
        }
    }
    return false;
}

bool PathContains::is_segment(const fs::path& path) {
    // std::filesystem gives ".1" for "16384.1" and nothing for ".hidden", as wanted.
    std::string extension = errors::path_text(path.extension());
    if (extension.size() < 2) {
        return false;
    }
    std::string_view digits = std::string_view(extension).substr(1);
    // from_chars takes no plus sign, so a single one is removed here: "16384.+1" counts as a
    // segment.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both tests are needed: "a.1x" parses as 1 but stops at the "x", and a number above
    // 18446744073709551615 is read to its end but reports out of range.
    return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace dorvane::fs_utils
