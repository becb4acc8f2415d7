// What a remote restore needs of the host that receives it: the operations of the
// SSH link (SFTP and this program's `apply-inc` there), on paths of that host. The
// restore's link implements it (`remote_restore::RemoteConnection::host`); only the
// remote side of a restore target (`directory::remote_target`) and the taking back of
// a stopped remote run use it, never from two threads at once. Its errors come back
// as shared causes, which each caller wraps into its own remote error variant.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors/chain.hpp"
#include "files/tree_host.hpp"

namespace dorvane::files {

class RemoteHost : public TreeHost {
public:
    virtual ~RemoteHost() = default;

    // Sends a local regular file (no link at its name followed) to a new remote file
    // with `mode` (what stood at the name is removed first) and has the remote host
    // sync it; with `create_parent` the missing remote parents are made first (mode
    // 0700). Returns the bytes sent. A failed send removes the partial remote file
    // where it can.
    [[nodiscard]] virtual std::expected<std::uint64_t, errors::CausePtr> send(const std::filesystem::path& local,
                                                                            const std::filesystem::path& remote,
                                                                            std::uint32_t mode,
                                                                            bool create_parent) = 0;
    // The same from the open regular file `fd` (`shown` names it in messages).
    [[nodiscard]] virtual std::expected<std::uint64_t, errors::CausePtr> send_open(
        int fd, const std::filesystem::path& shown, const std::filesystem::path& remote, std::uint32_t mode) = 0;
    // Fetches a remote regular file into a new local file (mode 0600) and returns its
    // size: none when nothing or anything but a regular file (a link included) stands
    // at the remote name.
    [[nodiscard]] virtual std::expected<std::optional<std::uint64_t>, errors::CausePtr> recv(
        const std::filesystem::path& remote, const std::filesystem::path& local) = 0;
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
    // The same for a regular file.
    [[nodiscard]] virtual std::expected<bool, errors::CausePtr> check_file(const std::filesystem::path& remote) = 0;
    // Puts a remote symbolic link at `link` pointing to `target`, removing whatever is
    // at `link` first (a directory with its whole tree).
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> symlink_force(const std::filesystem::path& target,
                                                                            const std::filesystem::path& link) = 0;
    // (Entries are removed, and a tree taken back, through `TreeHost`.)
    // Has the remote host apply an increment file "X_incremental" to X beside it (and
    // remove it); any other path is left alone.
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> apply_incremental_file(
        const std::filesystem::path& remote) = 0;
    // Makes what was written durable on the remote host: `target`, its parent and every
    // directory whose entries changed.
    [[nodiscard]] virtual std::expected<void, errors::CausePtr> sync_written(const std::filesystem::path& target) = 0;
};

}  // namespace dorvane::files
