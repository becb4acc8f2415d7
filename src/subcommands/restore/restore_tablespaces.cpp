#include "subcommands/restore/restore_tablespaces.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "common_errors.hpp"
#include "directory/empty_directory.hpp"
#include "errors/try.hpp"
#include "fs_utils/paths.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::restore::restore_tablespaces {

namespace fs = std::filesystem;
using ::errors::Message;
using tablespaces::TablespaceInfo;
using tablespaces::TablespacesInfo;

namespace {

Error common(common_errors::Error source) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), ::errors::share(std::move(source)));
}

// Two locations name the same place when they are equal once "." and ".." and
// repeated or trailing separators are folded away.
bool same_location(const fs::path& a, const fs::path& b) {
    auto normal = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) {
            n = n.parent_path();
        }
        return n;
    };
    return normal(a) == normal(b);
}

}  // namespace

void add_from(TablespacesInfo& into, const TablespacesInfo& other) {
    auto& rows = into.tablespaces_info_mut();
    for (const TablespaceInfo& incoming : other.tablespaces_info()) {
        const auto id = incoming.tablespace_info().tablespace_location_id;
        auto found = std::find_if(rows.begin(), rows.end(), [&](const TablespaceInfo& row) {
            return row.tablespace_info().tablespace_location_id == id;
        });
        if (found == rows.end()) {
            rows.push_back(incoming);
            continue;
        }
        std::vector<std::uint32_t> databases = found->databases().value_or(std::vector<std::uint32_t>{});
        for (const std::uint32_t db : incoming.databases().value_or(std::vector<std::uint32_t>{})) {
            if (std::find(databases.begin(), databases.end(), db) == databases.end()) {
                databases.push_back(db);
            }
        }
        const bool had_list = found->databases().has_value() || incoming.databases().has_value();
        TablespaceInfo merged(incoming.tablespace_info(),
                              had_list ? std::optional(std::move(databases)) : std::nullopt);
        merged.set_mapped_location(found->mapped_location());
        *found = std::move(merged);
    }
}

std::optional<TablespacesInfo> merged_tablespaces(std::span<const catalog::backup::Backup* const> chain) {
    std::optional<TablespacesInfo> merged;
    for (const catalog::backup::Backup* backup : chain) {
        const auto& info = backup->tablespaces_info();
        if (!info) {
            continue;
        }
        if (!merged) {
            merged = *info;
        } else {
            add_from(*merged, *info);
        }
    }
    return merged;
}

std::expected<void, Error> add_tablespaces_maps_internal(std::optional<TablespacesInfo>& tablespaces,
                                                         const std::vector<TablespaceMapping>& mappings) {
    if (mappings.empty()) {
        return {};
    }
    if (!tablespaces) {
        return std::unexpected(Error(ErrorKind::NoTablespaceToMap, Message::keyed("no_tablespace_to_map")));
    }
    for (const TablespaceMapping& mapping : mappings) {
        bool found = false;
        for (TablespaceInfo& row : tablespaces->tablespaces_info_mut()) {
            const auto& location = row.tablespace_info().tablespace_location;
            if (location && same_location(*location, mapping.from)) {
                row.set_mapped_location(mapping.to);
                found = true;
            }
        }
        if (!found) {
            return std::unexpected(Error(ErrorKind::NoFromPathToMap,
                                         Message::keyed("no_from_path_to_map",
                                                        {{"path", ::errors::path_text(mapping.from)}})));
        }
    }
    return {};
}

std::optional<fs::path> restored_location(const TablespaceInfo& info) {
    if (info.mapped_location()) {
        return info.mapped_location();
    }
    return info.tablespace_info().tablespace_location;
}

std::expected<void, Error> prepare_tablespaces(const TablespacesInfo& tablespaces, const fs::path& target) {
    const fs::path links_dir = target / "pg_tblspc";
    if (auto made = fs_utils::make_dirs(links_dir, 0750); !made) {
        return std::unexpected(common(common_errors::make_dir_error(links_dir, made.error())));
    }
    for (const TablespaceInfo& row : tablespaces.tablespaces_info()) {
        const auto oid = row.tablespace_info().tablespace_location_id;
        auto location = restored_location(row);
        if (!oid || !location) {
            continue;  // the main data directory's row
        }
        // The link is read from inside "pg_tblspc": a relative location would point elsewhere.
        std::error_code ec;
        if (auto absolute = fs::absolute(*location, ec); !ec) {
            location = std::move(absolute);
        }
        if (auto empty = directory::empty_directory::EmptyDir::with_mode(*location, 0750); !empty) {
            return std::unexpected(Error(ErrorKind::LocationNotEmpty, Message::text("DirError"),
                                         ::errors::share(std::move(empty).error())));
        }
        const fs::path link = links_dir / std::to_string(*oid);
        if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(
                common(common_errors::create_symlink_failed(*location, link, ::errors::IoError::from_errno(link))));
        }
        if (::symlink(location->c_str(), link.c_str()) != 0) {
            return std::unexpected(
                common(common_errors::create_symlink_failed(*location, link, ::errors::IoError::from_errno(link))));
        }
    }
    return {};
}

files::archive_file::extract::AllowedLinks tablespace_links(const std::optional<TablespacesInfo>& tablespaces) {
    files::archive_file::extract::AllowedLinks links;
    if (!tablespaces) {
        return links;
    }
    for (const TablespaceInfo& row : tablespaces->tablespaces_info()) {
        if (const auto oid = row.tablespace_info().tablespace_location_id) {
            links.insert(fs::path("pg_tblspc") / std::to_string(*oid));
        }
    }
    return links;
}

}  // namespace dorvane::subcommands::restore::restore_tablespaces
