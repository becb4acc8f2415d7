// The host a tree of files lies on, as far as removing it goes: this one, or the host
// of a remote restore over SFTP. `remove_tree` holds the rules of a removal once for
// both: no link is followed, and a directory made read-only (an archive's entry may
// be) is opened up for its owner before what is in it goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors/chain.hpp"

namespace dorvane::files {

// One entry of a directory.
struct RemoteEntry {
    std::string name;
    bool is_dir = false;
};

class TreeHost {
public:
    virtual ~TreeHost() = default;

    // The type and permission bits of the entry itself at the path (a link is not
    // followed); none when nothing is there.
    [[nodiscard]] virtual std::expected<std::optional<std::uint32_t>, errors::CausePtr> entry_mode(
        const std::filesystem::path& path) = 0;
    // Gives the entry the permission bits `mode`.
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> set_mode(const std::filesystem::path& path,
                                                                       std::uint32_t mode) = 0;
    // The entries of a directory but "." and ".." (a link among them counts as no
    // directory); a link at the path itself is followed only with `follow`.
    [[nodiscard]] virtual std::expected<std::vector<RemoteEntry>, errors::CausePtr> list(
        const std::filesystem::path& path, bool follow = false) = 0;
    // Removes a file or link; nothing there is no error.
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> remove_file(const std::filesystem::path& path) = 0;
    // Removes a directory only when it is empty (an error otherwise).
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> remove_empty_dir(
        const std::filesystem::path& path) = 0;
};

// This host.
[[nodiscard]] TreeHost& local_host();

// Removes the directory `path` with everything below it, or with `keep_top` only what
// is in it (a link at `path` then names the directory to empty), on `host`. Each directory whose owner may not enter, read or write it is
// given those rights first; links are removed, never followed.
[[nodiscard]] std::expected<void, errors::CausePtr> remove_tree(TreeHost& host, const std::filesystem::path& path,
                                                               bool keep_top);

}  // namespace dorvane::files
