// The parallel walks the directory kinds offer, written against the directory's path.
//
// Each runs the caller's action on walker items (`walk::Item`) and returns success or
// the action's first error; the action returns `std::expected<void, E>` and must be
// callable from several workers at once when the walk is parallel. Parallel walks use
// the workers of the arena the caller runs in (see fs_utils/pool.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "walk/parallel.hpp"
#include "walk/walker.hpp"

namespace dorvane::fs_utils {

enum class Links { Followed, NotFollowed };

// Every entry below `root` (the root itself left out, even when it is an error), links
// followed or not, on the arena's workers or in the calling thread in walker order.
template <class Action>
[[nodiscard]] auto try_parallel_walk_with(const std::filesystem::path& root, Links links, walk::Mode mode,
                                          Action&& action) {
    walk::Walker walker(root, walk::Options{.follow_links = links == Links::Followed});
    walk::skip_start(walker);
    return walk::for_each(walker, std::forward<Action>(action), mode);
}

// The relation trees of a backup directory: its direct entries whose own names begin
// with "global", "base" or the tablespace version prefix "PG_14_" are each walked in
// full (their own entry first, links not followed) as one stream of items; listing
// errors of the first level are dropped. Only the names below `backup_dir` are looked
// at, never those of the path above it.
template <class Action>
[[nodiscard]] auto try_parallel_walk_in_tables_with(const std::filesystem::path& backup_dir, walk::Mode mode,
                                                    Action&& action) {
    std::vector<walk::Walker> selected;
    walk::Walker first(backup_dir, walk::Options{.min_depth = 1, .max_depth = 1});
    while (auto item = first.next()) {
        if (!item->has_value()) {
            continue;
        }
        const std::string& name = (*item)->relative.native();
        if (name.starts_with("global") || name.starts_with("base") || name.starts_with("PG_14_")) {
            selected.emplace_back((*item)->path, walk::Options{.follow_root_links = false});
        }
    }
    walk::Chain chain(std::move(selected));
    return walk::for_each(chain, std::forward<Action>(action), mode);
}

// The entries directly in the data directory's "pg_tblspc" (depth 1, links not
// followed, so each tablespace link comes as a link). Nothing is created: a missing
// "pg_tblspc" reaches the action as a listing error.
template <class Action>
[[nodiscard]] auto try_parallel_walk_in_tablespaces_dir_with(const std::filesystem::path& data_dir, Action&& action) {
    walk::Walker walker(data_dir / "pg_tblspc", walk::Options{.min_depth = 1, .max_depth = 1});
    return walk::for_each(walker, std::forward<Action>(action), walk::Mode::Parallel);
}

// The entries two levels below the tablespace link pg_tblspc/<oid> (the database
// directories inside the version directory), the link followed.
template <class Action>
[[nodiscard]] auto try_parallel_walk_in_tablespace_with(const std::filesystem::path& data_dir, std::uint32_t oid,
                                                        Action&& action) {
    walk::Walker walker(data_dir / "pg_tblspc" / std::to_string(oid),
                        walk::Options{.follow_links = true, .min_depth = 2, .max_depth = 2});
    return walk::for_each(walker, std::forward<Action>(action), walk::Mode::Parallel);
}

}  // namespace dorvane::fs_utils
