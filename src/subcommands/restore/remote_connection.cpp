/*
 * Puts one locked front over an SSH session: a call takes `lock_`, hands the session to an SFTP or
 * remote-command helper and returns what the helper reports. A link comes from `new_`, which
 * parses the connection text and opens the session before the object is made, so a failure of
 * either leaves no link. `LinkHost` shows the same link to the file layer through `host()`; its
 * calls go through the public methods and so take the same lock. The session also remembers
 * changed directories, which `sync_written` flushes, so that call belongs after the writes it is
 * to make durable.
 */
#include "subcommands/restore/remote_connection.hpp"

#include <type_traits>
#include <utility>

#include "errors/try.hpp"
#include "subcommands/restore/remote_commands.hpp"
#include "subcommands/restore/sftp_files.hpp"
#include "subcommands/restore/ssh_session.hpp"

namespace dorvane::subcommands::restore::remote_restore {

namespace fs = std::filesystem;

namespace {

// Compared with the end of the path's native text, so "base/16384_incremental" matches and
// "base/16384_incremental.tmp" does not.
constexpr std::string_view k_incremental_suffix = "_incremental";

// Changes only the error side of a result: the link's own `Error` is moved into a shared cause,
// the one error type the `RemoteHost` interface returns. A value passes through untouched, so an
// empty optional or a false stays an answer and does not become an error.
template <class T>
std::expected<T, ::errors::CausePtr> shared(std::expected<T, Error> result) {
    if (!result) {
        return std::unexpected(::errors::share(std::move(result).error()));
    }
    // Chosen at compile time because a `void` result has no value to move; the other branch would
    // not compile for it.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The file layer's view of the link: the same operations, their errors shared as causes.
class LinkHost final : public files::RemoteHost {
public:
    // Runs while the `RemoteConnection` is still being constructed, so it may only keep the
    // reference and must not call the link. The link owns this object, so the reference lasts as
    // long as it is needed.
    explicit LinkHost(RemoteConnection& link) : link_(link) {}
    std::expected<std::uint64_t, ::errors::CausePtr> send(const fs::path& local, const fs::path& remote,
                                                        std::uint32_t mode, bool create_parent) override {
        return shared(link_.send(local, remote, mode, create_parent));
    }
    std::expected<std::uint64_t, ::errors::CausePtr> send_open(int fd, const fs::path& shown, const fs::path& remote,
                                                             std::uint32_t mode) override {
        return shared(link_.send_open(fd, shown, remote, mode));
    }
    std::expected<std::optional<std::uint64_t>, ::errors::CausePtr> recv(const fs::path& remote,
                                                                       const fs::path& local) override {
        return shared(link_.recv(remote, local));
    }
    std::expected<void, ::errors::CausePtr> create_path(const fs::path& remote, std::uint32_t mode) override {
        return shared(link_.create_path(remote, mode));
    }
    std::expected<void, ::errors::CausePtr> make_dir(const fs::path& remote, std::uint32_t mode) override {
        return shared(link_.make_dir(remote, mode));
    }
    std::expected<bool, ::errors::CausePtr> check_dir(const fs::path& remote) override {
        return shared(link_.check_dir(remote));
    }
    std::expected<bool, ::errors::CausePtr> check_file(const fs::path& remote) override {
        return shared(link_.check_file(remote));
    }
    std::expected<std::optional<std::uint32_t>, ::errors::CausePtr> entry_mode(const fs::path& remote) override {
        return shared(link_.entry_mode(remote));
    }
    std::expected<void, ::errors::CausePtr> set_mode(const fs::path& remote, std::uint32_t mode) override {
        return shared(link_.set_mode(remote, mode));
    }
    std::expected<std::vector<files::RemoteEntry>, ::errors::CausePtr> list(const fs::path& remote,
                                                                         bool /*follow*/) override {
        // The remote host resolves a link at the path itself.
        return shared(link_.list(remote));
    }
    std::expected<void, ::errors::CausePtr> symlink_force(const fs::path& target, const fs::path& link) override {
        return shared(link_.symlink_force(target, link));
    }
    std::expected<void, ::errors::CausePtr> apply_incremental_file(const fs::path& remote) override {
        return shared(link_.apply_incremental_file(remote));
    }
    std::expected<void, ::errors::CausePtr> remove_file(const fs::path& remote) override {
        return shared(link_.remove_file(remote));
    }
    std::expected<void, ::errors::CausePtr> remove_empty_dir(const fs::path& remote) override {
        return shared(link_.remove_empty_dir(remote));
    }
    std::expected<void, ::errors::CausePtr> sync_written(const fs::path& target) override {
        return shared(link_.sync_written(target));
    }

private:
    RemoteConnection& link_;
};

}  // namespace

// Members are set up in the order they are declared: `session_`, `host_`, then `lock_`. The host
// is therefore given `*this` before the lock exists. The stored reference stays valid because the
// class can be neither copied nor moved.
RemoteConnection::RemoteConnection(std::unique_ptr<Session> session)
    : session_(std::move(session)), host_(std::make_unique<LinkHost>(*this)) {}

// Defined here because the header only declares `Session`; `unique_ptr` needs the complete type to
// delete it.
RemoteConnection::~RemoteConnection() = default;

// The text is parsed first, so a bad port is refused before any connection is tried.
std::expected<std::unique_ptr<RemoteConnection>, Error> RemoteConnection::new_(std::string_view text,
                                                                             const Timeouts& timeouts) {
    const ConnectionText target = TRY(ConnectionText::parse(text));
    auto session = TRY(open_session(target, timeouts));
    // The constructor is private, which `std::make_unique` could not reach; the new object goes
    // straight into its owner.
    return std::unique_ptr<RemoteConnection>(new RemoteConnection(std::move(session)));
}

std::expected<ExecResult, Error> RemoteConnection::exec(const std::string& command) {
    const std::lock_guard guard(lock_);
    return run_remote_command(*session_, command, session_->timeouts.operation);
}

std::expected<ExecResult, Error> RemoteConnection::exec_checked(const std::string& command) {
    const std::lock_guard guard(lock_);
    return run_remote_command_checked(*session_, command, session_->timeouts.operation);
}

// Both commands run under one hold of the lock. A version probe that ends with a non-zero status
// is not an error here: the status and its output go back in `version` for the caller to judge.
// For example, status 127 returns with no path, and the restore reports the program as not found.
std::expected<ProgramProbe, Error> RemoteConnection::probe_program() {
    const std::lock_guard guard(lock_);
    // Part of logging in: a host whose program does not answer is given no longer
    // than one exchange of the login.
    const auto limit = session_->timeouts.handshake;
    ProgramProbe probe;
    probe.version = TRY(run_remote_command_checked(*session_, std::string(k_version_probe), limit));
    if (probe.version.exit_status == 0) {
        // A lookup that cannot be run or reports no status fails the whole probe, while one that
        // merely ends non-zero leaves `path` empty and the version answer stands.
        const ExecResult found = TRY(run_remote_command_checked(*session_, std::string(k_program_lookup), limit));
        if (found.exit_status == 0) {
            probe.path = resolved_program_path(found.out);
        }
    }
    return probe;
}

std::expected<bool, Error> RemoteConnection::check_dir(const fs::path& path) {
    const std::lock_guard guard(lock_);
    // The flag picks the kind asked for: true for a directory, false for a regular file.
    return sftp_check_kind(*session_, path, true);
}

std::expected<bool, Error> RemoteConnection::check_file(const fs::path& path) {
    const std::lock_guard guard(lock_);
    return sftp_check_kind(*session_, path, false);
}

std::expected<bool, Error> RemoteConnection::check_dir_empty(const fs::path& path) {
    const std::lock_guard guard(lock_);
    // Reads the listing and tests it for entries. A listing that fails is returned as an error and
    // never taken for an empty directory.
    return TRY(sftp_list_dir(*session_, path)).empty();
}

std::expected<void, Error> RemoteConnection::create_path(const fs::path& path, std::uint32_t mode) {
    const std::lock_guard guard(lock_);
    return sftp_create_path(*session_, path, mode);
}

std::expected<void, Error> RemoteConnection::make_dir(const fs::path& path, std::uint32_t mode) {
    const std::lock_guard guard(lock_);
    return sftp_make_dir(*session_, path, mode);
}

std::expected<std::uint64_t, Error> RemoteConnection::send(const fs::path& local, const fs::path& remote,
                                                           std::uint32_t mode, bool create_parent) {
    const std::lock_guard guard(lock_);
    return sftp_send(*session_, local, remote, mode, create_parent);
}

std::expected<std::uint64_t, Error> RemoteConnection::send_open(int fd, const fs::path& shown, const fs::path& remote,
                                                                std::uint32_t mode) {
    const std::lock_guard guard(lock_);
    return sftp_send_open(*session_, fd, shown, remote, mode, false);
}

std::expected<std::optional<std::uint64_t>, Error> RemoteConnection::recv(const fs::path& remote, const fs::path& local) {
    const std::lock_guard guard(lock_);
    return sftp_recv(*session_, remote, local);
}

// Takes no lock itself, since `exec_checked` does. A path without the suffix succeeds at once with
// no exchange with the host, so callers can pass each file they have written without sorting them
// first.
std::expected<void, Error> RemoteConnection::apply_incremental_file(const fs::path& path) {
    if (!path.native().ends_with(k_incremental_suffix)) {
        return {};
    }
    const ExecResult result = TRY(exec_checked(apply_inc_command(path)));
    // Output on standard error fails the call even with status 0, so a command that warns but
    // carries on is not counted as applied. Its standard output is ignored.
    if (result.exit_status != 0 || !result.err.empty()) {
        return std::unexpected(remote_dorvane_error(result.err));
    }
    return {};
}

std::expected<void, Error> RemoteConnection::remove_dir_all(const fs::path& path) {
    const std::lock_guard guard(lock_);
    return sftp_remove_dir_all(*session_, path);
}

std::expected<std::optional<std::uint32_t>, Error> RemoteConnection::entry_mode(const fs::path& path) {
    const std::lock_guard guard(lock_);
    return sftp_entry_mode(*session_, path);
}

std::expected<void, Error> RemoteConnection::set_mode(const fs::path& path, std::uint32_t mode) {
    const std::lock_guard guard(lock_);
    return sftp_set_mode(*session_, path, mode);
}

std::expected<std::vector<files::RemoteEntry>, Error> RemoteConnection::list(const fs::path& path) {
    const std::lock_guard guard(lock_);
    std::vector<files::RemoteEntry> entries;
    // Turns the SFTP layer's entries into the file layer's type, passing on the name and whether
    // it is a directory. The names are moved out, as the listing is dropped afterwards.
    for (RemoteDirEntry& entry : TRY(sftp_list_dir(*session_, path))) {
        entries.push_back(files::RemoteEntry{std::move(entry.name), entry.is_dir});
    }
    return entries;
}

std::expected<void, Error> RemoteConnection::remove_empty_dir(const fs::path& path) {
    const std::lock_guard guard(lock_);
    return sftp_remove_empty_dir(*session_, path);
}

std::expected<void, Error> RemoteConnection::remove_file(const fs::path& path) {
    const std::lock_guard guard(lock_);
    return sftp_remove_file(*session_, path);
}

// The order of the arguments matters: first what the link points to, then where the link is made.
// Swapped, the call would remove whatever stands at the intended target.
std::expected<void, Error> RemoteConnection::symlink_force(const fs::path& target, const fs::path& link) {
    const std::lock_guard guard(lock_);
    return sftp_symlink_force(*session_, target, link);
}

std::expected<void, Error> RemoteConnection::sync_written(const fs::path& target) {
    const std::lock_guard guard(lock_);
    // The target is marked by hand so that it is synced even if no change was recorded in it;
    // `entry_changed` then records that its own entry changed, which concerns its parent. Both
    // marks must come before the sync, which works from what the session has recorded. One hold of
    // the lock covers all three steps, so no other operation comes between them.
    session_->changed_dirs.insert(target);
    session_->entry_changed(target);
    return sftp_sync_changed_dirs(*session_);
}

}  // namespace dorvane::subcommands::restore::remote_restore
