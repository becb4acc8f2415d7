// The file operations of a remote restore on the remote host, over the SFTP channel
// of a session. Every file sent is synced on the remote host (fsync@openssh.com)
// before `sftp_send` returns, and a failed send removes its partial file where it
// can; each directory whose entries change is noted in the session, and
// `sftp_sync_changed_dirs` syncs them all at the end. Links are resolved by the remote
// host itself, except at the name of a file sent or fetched: a file is sent as a new
// file (whatever stands at its name, a link or a FIFO, is removed first, never written
// through), and only a regular file is fetched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "subcommands/restore/remote_restore.hpp"

namespace dorvane::subcommands::restore::remote_restore {

struct Session;

// One entry of a remote directory listing.
struct RemoteDirEntry {
    std::string name;
    bool is_dir = false;
};

// Whether a directory (`directory`) or a regular file, or a link whose final target is
// one, is at the path: false when nothing is there, `RemotePathNotDir` (or
// `RemotePathNotFile`) when something else is.
[[nodiscard]] std::expected<bool, Error> sftp_check_kind(Session& session, const std::filesystem::path& path,
                                                         bool directory);
// The entries of a remote directory but "." and "..".
[[nodiscard]] std::expected<std::vector<RemoteDirEntry>, Error> sftp_list_dir(Session& session,
                                                                            const std::filesystem::path& path);
// Makes the missing directories of the path, nearest the root first, with `mode`.
[[nodiscard]] std::expected<void, Error> sftp_create_path(Session& session, const std::filesystem::path& path,
                                                          std::uint32_t mode);
// Makes one directory with `mode`: the remote host refuses it when anything stands at
// the path.
[[nodiscard]] std::expected<void, Error> sftp_make_dir(Session& session, const std::filesystem::path& path,
                                                       std::uint32_t mode);
// Sends a local regular file (links followed) in chunks of 256 KiB into a new remote
// file, syncs it on the remote host and returns the bytes sent; with `create_parent`
// the missing parents are made first (mode 0700).
[[nodiscard]] std::expected<std::uint64_t, Error> sftp_send(Session& session, const std::filesystem::path& local,
                                                            const std::filesystem::path& remote, std::uint32_t mode,
                                                            bool create_parent);
// The same from the open regular file `local_fd` (`local` names it in messages).
[[nodiscard]] std::expected<std::uint64_t, Error> sftp_send_open(Session& session, int local_fd,
                                                                 const std::filesystem::path& local,
                                                                 const std::filesystem::path& remote,
                                                                 std::uint32_t mode, bool create_parent);
// Fetches a remote regular file into a new local file (mode 0600) and returns its
// size: none, and no local file, when nothing or anything but a regular file (a link
// included) stands at the remote name.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> sftp_recv(Session& session, const std::filesystem::path& remote,
                                                            const std::filesystem::path& local);
[[nodiscard]] std::expected<void, Error> sftp_remove_dir_all(Session& session, const std::filesystem::path& path);
// The type and permission bits of the entry itself (lstat): none when nothing is there.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, Error> sftp_entry_mode(Session& session,
                                                                                const std::filesystem::path& path);
// Gives the entry the permission bits of `mode` (setstat).
[[nodiscard]] std::expected<void, Error> sftp_set_mode(Session& session, const std::filesystem::path& path,
                                                       std::uint32_t mode);
// Removes the remote directory only when it is empty.
[[nodiscard]] std::expected<void, Error> sftp_remove_empty_dir(Session& session, const std::filesystem::path& path);
// Removes the file (or link) at the path; nothing there is no error.
[[nodiscard]] std::expected<void, Error> sftp_remove_file(Session& session, const std::filesystem::path& path);
// Removes whatever is at `link` (a directory with its tree), then makes a link there
// pointing to `target`.
[[nodiscard]] std::expected<void, Error> sftp_symlink_force(Session& session, const std::filesystem::path& target,
                                                            const std::filesystem::path& link);

// Syncs a remote directory on the remote host (its entries survive a power cut).
[[nodiscard]] std::expected<void, Error> sftp_sync_dir(Session& session, const std::filesystem::path& path);
// Syncs every directory whose entries the session changed, and forgets them.
[[nodiscard]] std::expected<void, Error> sftp_sync_changed_dirs(Session& session);

}  // namespace dorvane::subcommands::restore::remote_restore
