// What the file layer needs of the host of a remote restore. The restore's SSH link
// implements it; the typed directories, the copy engine, the unpacking of archives,
// the increments and the tablespace links take it as an optional pointer (null for a
// local restore) and never use it from two threads at once. Its errors come back as
// shared causes, which each caller wraps into its own remote error variant.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "errors/chain.hpp"

namespace dorvane::files {

class RemoteTarget {
public:
    virtual ~RemoteTarget() = default;

    // Sends a local regular file to a remote path (created or truncated, with `mode`
    // when created) and has the remote host sync it; with `create_parent` the missing
    // remote parents are made first (mode 0700). Returns the bytes sent. A failed send
    // removes the partial remote file where it can.
    [[nodiscard]] virtual std::expected<std::uint64_t, errors::CausePtr> send(const std::filesystem::path& local,
                                                                            const std::filesystem::path& remote,
                                                                            std::uint32_t mode,
                                                                            bool create_parent) = 0;
    // Creates a remote directory and every missing parent with `mode`; existing
    // directories keep theirs.
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> create_path(const std::filesystem::path& remote,
                                                                          std::uint32_t mode) = 0;
    // Makes one remote directory with `mode`; an error when anything stands at the path
    // (or a parent is missing).
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> make_dir(const std::filesystem::path& remote,
                                                                       std::uint32_t mode) = 0;
    // Whether a directory (or a link to one) is at the remote path: false when nothing
    // is there, an error when something else is.
    [[nodiscard]] virtual std::expected<bool, errors::CausePtr> check_dir(const std::filesystem::path& remote) = 0;
    // Whether the remote directory holds no entry.
    [[nodiscard]] virtual std::expected<bool, errors::CausePtr> check_dir_empty(
        const std::filesystem::path& remote) = 0;
    // Puts a remote symbolic link at `link` pointing to `target`, removing whatever is
    // at `link` first (a directory with its whole tree).
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> symlink_force(const std::filesystem::path& target,
                                                                            const std::filesystem::path& link) = 0;
    // Removes a remote directory's whole tree; with `keep_top` only what is in it.
    // Links are removed, never followed.
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> remove_tree(const std::filesystem::path& remote,
                                                                          bool keep_top) = 0;
    // Removes a remote directory only when it is empty (an error otherwise).
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> remove_empty_dir(
        const std::filesystem::path& remote) = 0;
    // Has the remote host apply an increment file "X_incremental" to X beside it (and
    // remove it); any other path is left alone.
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> apply_incremental_file(
        const std::filesystem::path& remote) = 0;
};

}  // namespace dorvane::files
