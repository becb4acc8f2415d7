// Discovery, merging, relocation and preparation of the tablespaces of a backup.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

#include "directory/database_directory.hpp"
#include "directory/empty_directory.hpp"
#include "directory/restore_target.hpp"
#include "fs_utils/paths.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/target_tree.hpp"
#include "fs_utils/tree.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tablespaces/tablespaces.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::tablespaces {

namespace fs = std::filesystem;
using ::errors::Message;
using ::errors::path_text;
using ::errors::share;

namespace {

constexpr const char* k_log_target = "dorvane::tablespaces";

// Takes a message key with its arguments, where fixed() takes finished text; both leave the cause
// null unless a source is passed.
Error keyed(ErrorKind kind, std::string key, tolmen::Args args = {}, ::errors::CausePtr source = nullptr) {
    return Error(kind, Message::keyed(std::move(key), std::move(args)), std::move(source));
}

Error fixed(ErrorKind kind, std::string text, ::errors::CausePtr source = nullptr) {
    return Error(kind, Message::text(std::move(text)), std::move(source));
}

// A decimal unsigned 32-bit number: digits with an optional leading "+", nothing else.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    // std::from_chars accepts no leading "+", so one is taken off by hand: "+5" gives 5, "+" alone
    // ends in the empty-string error, and "++5" is an invalid digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::unexpected(std::string("cannot parse integer from empty string"));
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Range is tested before leftovers, so "4294967296" and "99999999999x" both report a number
    // that is too large.
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(std::string("number too large to fit in target type"));
    }
    // std::from_chars stops without an error at the first character that is no digit, so the end
    // pointer has to be compared too: "16384_x" stops at "_" and is refused.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    return value;
}

// The components of a path as compared here: empty components (repeated or trailing
// separators) and "." components other than a leading one are dropped.
std::vector<std::string> components(const fs::path& path) {
    // Iterating "/mnt//ts/" yields "/", "mnt", "ts" and a last empty part for the trailing
    // separator; dropping that part makes it equal to "/mnt/ts". A ".." is kept as it stands.
    std::vector<std::string> parts;
    bool first = true;
    for (const fs::path& part : path) {
        const std::string& text = part.native();
        if (text.empty() || (text == "." && !first)) {
            first = false;
            continue;
        }
        parts.push_back(text);
        first = false;
    }
    return parts;
}

// The comparison is purely textual and never touches the disk: links are not resolved, and
// "/mnt/x/../ts" does not equal "/mnt/ts".
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

Error dir_error(directory::Error source) {
    // The text has to be read before the source is moved into the shared cause.
    std::string text = "CommonError: " + source.text();
    return fixed(ErrorKind::CommonError, std::move(text), share(std::move(source)));
}

// The database ids of one tablespace: the numbered entries of its version directory.
std::expected<std::vector<std::uint32_t>, Error> database_oids(const directory::database_directory::DatabaseDir& dir,
                                                              std::uint32_t oid) {
    // Guards the list, since the walk may run the action on several workers at once. The ids
    // therefore come out in no fixed order.
    std::mutex mutex;
    std::vector<std::uint32_t> oids;
    auto walked = dir.try_parallel_walk_in_tablespace_with(
        oid,
        [&](const walk::Item& item) -> std::expected<void, Error> {
            if (!item) {
                // The tablespace's link itself leads nowhere (its disk is not mounted):
                // named with where it leads, as the copy names a link the layout needs.
                const auto link = sys::lstat(item.error().path());
                // Depth 0 is the start of the walk, the tablespace's own entry. A broken link
                // deeper down, or a start that is no link, falls through to the plain walk error
                // below.
                if (item.error().depth() == 0 && link && S_ISLNK(link->st_mode)) {
                    const auto target = sys::readlink(item.error().path());
                    // A loop error is built without an I/O error, so ELOOP stands in for its code.
                    // If the link cannot be read either, the target is reported as an empty path.
                    return std::unexpected(common_error(common_errors::layout_link_broken(
                        item.error().path(), target ? *target : fs::path(),
                        ::errors::IoError(item.error().is_loop() ? ELOOP : item.error().code(), item.error().path()))));
                }
                return std::unexpected(wd_error(share(item.error())));
            }
            const fs::path name = item->path.filename();
            if (name.empty()) {
                return std::unexpected(parse_path_for_oid(item->path));
            }
            std::string text = path_text(name);
            // A segment name is cut down to its number before parsing, so "16384.1" would count as
            // 16384.
            if (fs_utils::PathContains::is_segment(name)) {
                text = oid_from_segment(std::move(text));
            }
            // Names that are not numbers are passed over without an error, unlike the entries of
            // the tablespaces directory, where from_database_dir() fails on them.
            if (auto number = parse_u32(text)) {
                const std::lock_guard lock(mutex);
                oids.push_back(*number);
            }
            return {};
        },
        dir_error);
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    return oids;
}

// Where the tablespace `oid`, at `link` in "pg_tblspc", lies: the stored target of the
// link, not resolved further, or the in-place location for a directory.
std::expected<fs::path, Error> tablespace_location(const fs::path& link, std::uint32_t oid) {
    // lstat keeps a link visible as a link; stat would report the directory behind it, and every
    // linked tablespace would look like an in-place one.
    auto status = sys::lstat(link);
    if (status && S_ISDIR(status->st_mode)) {
        return in_place_location(oid);
    }
    // A failed lstat passes both type checks on purpose of the condition, and the readlink below
    // then fails and supplies the error with its cause.
    if (status && !S_ISLNK(status->st_mode)) {
        return std::unexpected(not_a_tablespace(link));
    }
    auto location = sys::readlink(link);
    if (!location) {
        return std::unexpected(common_error(common_errors::read_symlink_failed(link, std::move(location).error())));
    }
    return std::move(*location);
}

}  // namespace

// The result is relative to the data directory: 16384 gives "pg_tblspc/16384".
fs::path in_place_location(std::uint32_t oid) { return fs::path("pg_tblspc") / std::to_string(oid); }

Error not_a_tablespace(const fs::path& path) {
    return keyed(ErrorKind::NotATablespace, "not_a_tablespace", {{"path", path_text(path)}});
}

Error no_tablespaces_info() { return keyed(ErrorKind::NoTablespacesInfo, "no_tablespaces_info"); }
Error db_oids_by_ts_oid(std::uint32_t tablespace_oid, ::errors::CausePtr source) {
    return keyed(ErrorKind::DbOidsByTsOid, "db_oids_by_ts_oid", {{"tablespace_oid", tolmen::num(tablespace_oid)}},
                 std::move(source));
}
Error no_tablespace_oid_info() { return keyed(ErrorKind::NoTablespaceOidInfo, "no_tablespace_oid_info"); }
Error no_tablespace_path_info() { return keyed(ErrorKind::NoTablespacePathInfo, "no_tablespace_path_info"); }
Error no_from_path_to_map(const fs::path& path) {
    return keyed(ErrorKind::NoFromPathToMap, "no_from_path_to_map", {{"path", path_text(path)}});
}
Error no_tablespace_to_map() { return keyed(ErrorKind::NoTablespaceToMap, "no_tablespace_to_map"); }
Error parse_ts_oid_from_path_component(const std::string& component, ::errors::CausePtr source) {
    return fixed(ErrorKind::ParseTsOidFromPathComponent,
                 "Failed to parse tablespace OID from the path component \"" + component + "\"", std::move(source));
}
Error parse_path_for_oid(const fs::path& path) {
    return fixed(ErrorKind::ParsePathForOid,
                 "Failed to get last path component (OID expected) \"" + path_text(path) + "\"");
}
Error wd_error(::errors::CausePtr source) { return fixed(ErrorKind::WdError, "WdError", std::move(source)); }
// Counterpart of dir_error() for the shared error type; here too the text is taken before the
// source is moved away.
Error common_error(common_errors::Error source) {
    std::string text = "CommonError: " + source.text();
    return fixed(ErrorKind::CommonError, std::move(text), share(std::move(source)));
}
Error empty_dir_error(::errors::CausePtr source) {
    return fixed(ErrorKind::EmptyDirError, "EmptyDirError", std::move(source));
}

// Splits "from=to" at each unescaped "=" and accepts exactly two pieces. For example, "/a\=b=/c"
// maps "/a=b" to "/c", while "/a=/b=/c" makes three pieces and is refused.
std::expected<TablespaceMap, std::string> TablespaceMap::from_str(std::string_view text) {
    // "\=" stands for a "=" of a path, as the server's own tools read a mapping; any
    // other backslash is part of the path.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bounds test lets a backslash at the very end of the text through as an ordinary
        // character.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '=') {
            pieces.back() += '=';
            // Skips the "=" just taken, which would otherwise be read again as a separator.
            ++i;
        } else if (text[i] == '=') {
            pieces.emplace_back();
        } else {
            pieces.back() += text[i];
        }
    }
    // One empty piece at the end is dropped, so "/a=/b=" still has two pieces, while "/a=" is left
    // with one and an empty text with none; the last two fail the count below.
    if (pieces.back().empty()) {
        pieces.pop_back();
    }
    if (pieces.size() != 2) {
        return std::unexpected(std::string("Incorrect option argument format"));
    }
    return TablespaceMap{fs::path(pieces[0]), fs::path(pieces[1])};
}

// Builds one entry per numbered name in the tablespaces directory: the name gives the id, the link
// or directory gives the location, and an inner walk gives the database ids. One failure fails the
// whole call, and what was found until then is dropped.
std::expected<TablespacesInfo, Error> TablespacesInfo::from_database_dir(
    const directory::database_directory::DatabaseDir& database_dir) {
    std::mutex mutex;
    std::vector<TablespaceInfo> found;
    auto walked = database_dir.try_parallel_walk_in_tablespaces_dir_with(
        [&](const walk::Item& item) -> std::expected<void, Error> {
            if (!item) {
                return std::unexpected(wd_error(share(item.error())));
            }
            const fs::path name = item->path.filename();
            if (name.empty()) {
                return std::unexpected(parse_path_for_oid(item->path));
            }
            const std::string text = path_text(name);
            // Every name here must be a number; a stray entry ends the discovery with an error
            // that names it.
            auto oid = parse_u32(text);
            if (!oid) {
                return std::unexpected(
                    parse_ts_oid_from_path_component(text, share(::errors::TextError(oid.error()))));
            }
            // The link is read at its canonical name, not at the listed one.
            auto links_dir = database_dir.tablespaces_dir();
            if (!links_dir) {
                return std::unexpected(dir_error(std::move(links_dir).error()));
            }
            // An entry listed as "016384" parses to 16384 and is looked up as "16384".
            auto location = tablespace_location(links_dir->join(std::to_string(*oid)), *oid);
            if (!location) {
                return std::unexpected(std::move(location).error());
            }
            // This starts a second walk from inside the action of the first one, so the lock on
            // the found list must not be held yet.
            auto databases = database_oids(database_dir, *oid);
            if (!databases) {
                return std::unexpected(std::move(databases).error());
            }
            TablespaceInfo info(TablespaceRow{*oid, std::move(*location), std::nullopt}, std::move(*databases));
            // Only the append is guarded; the slow file system work above runs unlocked. Entries
            // are stored in the order the workers finish, not by id.
            const std::lock_guard lock(mutex);
            found.push_back(std::move(info));
            return {};
        },
        dir_error);
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    return TablespacesInfo(std::move(found));
}

void log_tablespace(std::uint32_t oid, const std::optional<fs::path>& location) {
    // Tested first so that no message is built when the Info level is off.
    if (!logging::enabled(logging::Level::Info)) {
        return;
    }
    logging::info(k_log_target, "{}", tolmen::Tolmen::tolmen("tablespace_oid_is", {{"tablespace_oid", tolmen::num(oid)}}));
    if (location) {
        logging::info(k_log_target, "{}",
                      tolmen::Tolmen::tolmen("tablespace_location_is", {{"path", path_text(*location)}}));
    }
}

void TablespacesInfo::log() const {
    for (const TablespaceInfo& entry : inner_) {
        const TablespaceRow& row = entry.tablespace_info();
        // An entry without an id is left out of the log, even when its location is known.
        if (row.tablespace_location_id) {
            log_tablespace(static_cast<std::uint32_t>(*row.tablespace_location_id), row.tablespace_location);
        }
    }
}

// Merges by tablespace id. For a known id the row of the other side wins, the database ids are
// united and this side's mapped location stays: [1, 5] merged with [5, 7] gives [1, 5, 7].
void TablespacesInfo::add_from(const TablespacesInfo& other) {
    // Holds indexes rather than pointers, because appending to the list below may move its
    // elements.
    std::map<std::uint64_t, std::size_t> positions;
    for (std::size_t i = 0; i < inner_.size(); ++i) {
        if (const auto& oid = inner_[i].tablespace_info().tablespace_location_id) {
            positions[*oid] = i;
        }
    }
    for (const TablespaceInfo& entry : other.inner_) {
        const auto& oid = entry.tablespace_info().tablespace_location_id;
        // An entry without an id can match nothing and is always appended.
        const auto known = oid ? positions.find(*oid) : positions.end();
        if (known == positions.end()) {
            // Only the row and the databases are copied, so a mapped location set on the other
            // side is not carried over.
            inner_.push_back(TablespaceInfo(entry.tablespace_info(), entry.databases()));
            if (oid) {
                // Recorded at once, so a later entry of the other side with the same id merges
                // into this one instead of being appended again.
                positions[*oid] = inner_.size() - 1;
            }
            continue;
        }
        TablespaceInfo& mine = inner_[known->second];
        std::optional<std::vector<std::uint32_t>> databases = mine.databases();
        if (entry.databases()) {
            // An unset list means no information and differs from an empty one: it is replaced by
            // the other side's list, and stays unset if both are unset.
            if (!databases) {
                databases = entry.databases();
            } else {
                for (const std::uint32_t db : *entry.databases()) {
                    if (std::find(databases->begin(), databases->end(), db) == databases->end()) {
                        databases->push_back(db);
                    }
                }
            }
        }
        // Saved before the assignment below, which replaces the whole entry and would lose the
        // mapping.
        auto mapped = mine.mapped_location();
        mine = TablespaceInfo(entry.tablespace_info(), std::move(databases));
        mine.set_mapped_location(std::move(mapped));
    }
}

// Sets the mapped location of the entries a map names; the others keep what they had. A map that
// fits no entry is ignored here, so callers who need that reported go through
// add_tablespaces_maps_internal().
std::expected<void, Error> TablespacesInfo::add_maps(std::span<const TablespaceMap> maps) {
    for (TablespaceInfo& entry : inner_) {
        const auto& location = entry.tablespace_info().tablespace_location;
        if (!location) {
            return std::unexpected(no_tablespace_path_info());
        }
        // If two maps share the same source path, the first one in the list is used.
        const auto map = std::find_if(maps.begin(), maps.end(),
                                      [&](const TablespaceMap& m) { return same_path(m.from, *location); });
        if (map != maps.end()) {
            entry.set_mapped_location(map->to);
        }
    }
    return {};
}

// Checks that every map names a recorded location before add_maps() changes an entry, so an
// unknown source path leaves the info as it was. With no info at all, only an empty list of maps
// succeeds.
std::expected<void, Error> add_tablespaces_maps_internal(std::optional<TablespacesInfo>& info,
                                                         std::span<const TablespaceMap> maps) {
    if (!info) {
        if (maps.empty()) {
            return {};
        }
        return std::unexpected(no_tablespace_to_map());
    }
    if (!maps.empty()) {
        const auto& entries = info->tablespaces_info();
        if (entries.empty()) {
            return std::unexpected(no_from_path_to_map(maps.front().from));
        }
        for (const TablespaceMap& map : maps) {
            const bool matches = std::any_of(entries.begin(), entries.end(), [&](const TablespaceInfo& entry) {
                const auto& location = entry.tablespace_info().tablespace_location;
                // An entry without a location simply does not match here; add_maps() is what
                // reports it.
                return location && same_path(*location, map.from);
            });
            if (!matches) {
                return std::unexpected(no_from_path_to_map(map.from));
            }
        }
    }
    // Runs even for an empty list of maps, so an entry without a location is an error in that case
    // too.
    return info->add_maps(maps);
}

// Translates a recorded location to its mapped one. A location that is not recorded, or is
// recorded without a mapping, comes back unchanged.
fs::path TablespacesInfo::mapped_path(fs::path location) const {
    for (const TablespaceInfo& entry : inner_) {
        const auto& recorded = entry.tablespace_info().tablespace_location;
        if (recorded && same_path(*recorded, location)) {
            // The first entry with this location decides, even if it has no mapping and a later
            // one does.
            return entry.mapped_location() ? *entry.mapped_location() : location;
        }
    }
    return location;
}

// Lays out "pg_tblspc" in the restore target, with a directory or a link for each tablespace.
// Mappings have to be set before this call, since the links are made from them.
std::expected<void, Error> TablespacesInfo::prepare_tablespaces(directory::restore_target::RestoreTarget& target) const {
    // Without tablespaces the target is not touched, and "pg_tblspc" is not made here.
    if (inner_.empty()) {
        return {};
    }
    const fs::path links = "pg_tblspc";
    if (auto made = target.make_directory(links, 0700); !made) {
        return std::unexpected(common_error(std::move(made).error()));
    }
    // Must come before the loop, which itself fills the directory.
    auto empty = target.is_empty(links);
    if (!empty) {
        return std::unexpected(common_error(std::move(empty).error()));
    }
    if (!*empty) {
        return std::unexpected(empty_dir_error(share(directory::invalid_empty_dir(target.root() / links))));
    }
    for (const TablespaceInfo& entry : inner_) {
        const TablespaceRow& row = entry.tablespace_info();
        if (!row.tablespace_location_id) {
            return std::unexpected(no_tablespace_oid_info());
        }
        if (!row.tablespace_location) {
            return std::unexpected(no_tablespace_path_info());
        }
        const fs::path link = links / std::to_string(*row.tablespace_location_id);
        // Tested before the mapping is looked up, so a mapping has no effect on an in-place
        // tablespace.
        if (entry.in_place()) {
            // Inside the data directory, as the server made it: a directory, no link.
            if (auto made = target.make_directory(link, 0700); !made) {
                return std::unexpected(common_error(std::move(made).error()));
            }
            continue;
        }
        const fs::path place = mapped_path(*row.tablespace_location);
        // The link replaces what stands at its name; what goes below it goes into the
        // place's claim (a place not claimed before, one a replica's stream names, is
        // claimed here: made where missing, required empty).
        if (auto linked = target.link_place(link, place); !linked) {
            return std::unexpected(empty_dir_error(share(std::move(linked).error())));
        }
    }
    return {};
}

std::expected<void, Error> remove_server_map(directory::restore_target::RestoreTarget& target) {
    if (auto removed = target.remove_file(k_server_map_file); !removed) {
        return std::unexpected(common_error(std::move(removed).error()));
    }
    return {};
}

// Cuts at the first dot: "16384.1" and "16384.1.gz" both give "16384", and a name without a dot is
// returned whole.
std::string oid_from_segment(std::string name) {
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    return name;
}

}  // namespace dorvane::tablespaces
