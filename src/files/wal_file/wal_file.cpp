/*
 * Names and creates WAL segment files, and manages the staging directories in which files are put
 * together. The naming and segment functions pass the work to the `wal` library, translating its
 * errors where the file layer has its own. Creating a `StagingDir` first clears away directories
 * left by dead processes of this host, then makes a new one whose name records the process and
 * host, which is what a later run goes by. The destructor removes the directory with its contents.
 */
#include "files/wal_file/wal_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "sys/at.hpp"

namespace dorvane::files::wal_file {

namespace wal = ::nxdx::pure::wal;

std::uint64_t wal_seg_size() { return wal::wal_seg_size().bytes(); }

// Takes the size from a server message and keeps it in the `wal` library, where `wal_seg_size` and
// the `create_empty` without a size read it. It should therefore be called before those are relied
// on.
std::expected<void, WalError> set_wal_seg_size(std::span<const std::byte> message) {
    return wal::set_wal_seg_size(message);
}

std::string wal_file_name(std::uint64_t timeline, std::uint64_t position) {
    return wal::wal_file_name(timeline, position);
}

archive_file::tar::Header new_header_for_wal(std::uint64_t size) {
    return archive_file::archive_functions::new_header_for_wal(size);
}

std::expected<sys::Fd, common_errors::Error> WalFile::create_empty(const std::filesystem::path& path) {
    return create_empty(path, wal::wal_seg_size());
}

namespace {

// Picks the error variant by the step that failed, so the message tells creating, writing, seeking
// and setting permissions apart.
common_errors::Error segment_failed(const std::filesystem::path& path, wal::SegmentFileError failed) {
    switch (failed.step) {
        case wal::SegmentStep::Create:
            return common_errors::create_file_error(path, std::move(failed.io));
        case wal::SegmentStep::Write:
            return common_errors::write_file_error(path, std::move(failed.io));
        case wal::SegmentStep::Seek:
            return common_errors::seek_error(std::move(failed.io));
        // Leaves the switch for the return below, which also gives the function a result on the
        // path after the switch.
        case wal::SegmentStep::SetPermissions:
            break;
    }
    return common_errors::permission_set_error(path, std::move(failed.io));
}

}  // namespace

std::expected<sys::Fd, common_errors::Error> WalFile::create_empty(const std::filesystem::path& path,
                                                                   WalSegSize seg_size) {
    auto file = wal::create_empty_segment(path, seg_size);
    if (!file) {
        return std::unexpected(segment_failed(path, std::move(file).error()));
    }
    return std::move(file).value();
}

// Works on a descriptor the caller already has open and still owns afterwards; `path` serves the
// error messages.
std::expected<void, common_errors::Error> WalFile::fill_empty(int fd, const std::filesystem::path& path,
                                                              WalSegSize seg_size) {
    if (auto filled = wal::fill_empty_segment(fd, path, seg_size); !filled) {
        return std::unexpected(segment_failed(path, std::move(filled).error()));
    }
    return {};
}

namespace {

// Both ways of creating a staging directory build names from this prefix, the pid and the host,
// and `left_by_dead_process` parses that layout. All three must change together, or leftovers are
// no longer recognised.
constexpr std::string_view k_staging_prefix = ".dorvane-wal-";

std::string host_name() {
    std::array<char, 256> name{};
    // One byte less than the array is offered, so the zeroed last byte ends the string even when a
    // long name is cut off.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return "localhost";
    }
    std::string text(name.data());
    // The name becomes one path component.
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// Whether the staging directory `name` was left by a process of this host that no
// longer runs: ".dorvane-wal-<pid>-<host>-XXXXXX".
bool left_by_dead_process(std::string_view name, const std::string& host) {
    if (!name.starts_with(k_staging_prefix)) {
        return false;
    }
    name.remove_prefix(k_staging_prefix.size());
    const std::size_t dash = name.find('-');
    // With no dash, or nothing before it, there is no pid to read.
    if (dash == std::string_view::npos || dash == 0) {
        return false;
    }
    pid_t pid = 0;
    const auto parsed = std::from_chars(name.data(), name.data() + dash, pid);
    // The digits must reach right up to the dash, so "12x" is refused. A pid of 0 must not get to
    // `kill`, which would take it for the caller's process group.
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + dash || pid <= 0) {
        return false;
    }
    name.remove_prefix(dash + 1);
    // The host followed by "-" and the six characters mkdtemp chose.
    if (name.size() != host.size() + 7 || !name.starts_with(host) || name[host.size()] != '-') {
        return false;
    }
    // Signal 0 sends nothing and just tests for the process. EPERM means it runs under another
    // user, so ESRCH alone counts as dead.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the staging directories in `dir` that a killed process of this host left;
// those of a process that still runs, or of another host, are never touched.
void remove_stale_staging(const std::filesystem::path& dir) {
    const std::string host = host_name();
    std::error_code ec;
    // Cleaning up is best effort: an error ends the loop quietly and does not keep the new staging
    // directory from being made.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (left_by_dead_process(it->path().filename().native(), host)) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

// Removes the staging directory `name` of the open directory `parent` with what it
// holds (files it put together), beneath the descriptor: a link is removed, never
// followed.
void remove_staging_at(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        // Takes ownership of the descriptor, so it is closed before the directory itself is
        // removed below.
        const sys::Fd held(fd);
        for (const std::string& entry : sys::entry_names(fd, name).value_or(std::vector<std::string>{})) {
            // Linux reports EISDIR when a directory is unlinked as a file. The second call removes
            // it if it is empty; deeper trees are not descended into.
            if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno == EISDIR) {
                (void)::unlinkat(fd, entry.c_str(), AT_REMOVEDIR);
            }
        }
    }
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// `remove_stale_staging` beneath the open directory `parent`.
void remove_stale_staging_at(int parent) {
    const std::string host = host_name();
    for (const std::string& name : sys::entry_names(parent, ".").value_or(std::vector<std::string>{})) {
        if (left_by_dead_process(name, host)) {
            remove_staging_at(parent, name);
        }
    }
}

// Six characters for a unique name, as mkdtemp chooses them.
std::string random_suffix() {
    static constexpr std::string_view k_letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        // The 62 letters and digits include neither a slash nor a dash, so the suffix stays within
        // one path component and keeps the layout of the name.
        suffix.push_back(k_letters[random() % k_letters.size()]);
    }
    return suffix;
}

}  // namespace

// Makes the directory beneath the open target tree, doing by hand what mkdtemp does for a path: it
// tries random names until one is free.
sys::Result<StagingDir> StagingDir::create_in(fs_utils::TargetTree& dir) {
    const auto parent_dir = TRY(dir.directory(""));
    const int parent = parent_dir.get();
    remove_stale_staging_at(parent);
    const std::string prefix = std::string(k_staging_prefix) + std::to_string(::getpid()) + "-" + host_name() + "-";
    for (int attempt = 0;; ++attempt) {
        const std::string name = prefix + random_suffix();
        auto made = sys::mkdirat(parent, name, 0700, dir.root() / name);
        if (!made) {
            // A name already taken leads to another try, up to 101 in all (attempts 0 to 100); any
            // other error is returned at once.
            if (made.error().code() != EEXIST || attempt == 100) {
                return std::unexpected(std::move(made).error());
            }
            continue;
        }
        // From here the object owns the directory, so an early return from a later step removes it
        // through the destructor.
        StagingDir staging(dir.root() / name);
        // The destructor needs the parent after `parent_dir` has gone out of scope, so the object
        // keeps a descriptor of its own.
        const int copy = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            remove_staging_at(parent, name);
            return std::unexpected(errors::IoError(errno, dir.root()));
        }
        staging.parent_ = sys::Fd(copy);
        staging.tree_ = TRY(dir.subtree(name));
        // A staging directory left by a killed run of root is its owner's to clean up.
        const auto parent_status = TRY(sys::fstat(parent, dir.root()));
        const auto staged = TRY(staging.tree_->directory(""));
        // Done while the directory is still empty, so there are no contents whose owner would have
        // to change as well.
        TRY(fs_utils::hand_over(staged.get(), fs_utils::owner_for_entries_in(parent_status),
                                staging.path()));
        return staging;
    }
}

// Works by path and leaves `parent_` unset, which later makes the destructor remove the directory
// by path too.
sys::Result<StagingDir> StagingDir::create(const std::filesystem::path& dir) {
    const std::filesystem::path base = dir.empty() ? std::filesystem::path(".") : dir;
    remove_stale_staging(base);
    // mkdtemp replaces the six X characters, giving the same layout as the names from `create_in`.
    const std::string name = std::string(k_staging_prefix) + std::to_string(::getpid()) + "-" + host_name() + "-XXXXXX";
    auto made = sys::mkdtemp(base / name);
    if (!made) {
        return std::unexpected(std::move(made).error());
    }
    return StagingDir(std::move(made).value());
}

StagingDir::~StagingDir() {
    // A valid `parent_` marks a directory made by `create_in`, which is removed beneath that
    // descriptor even if the parent has been renamed meanwhile. The subtree is let go first,
    // before its directory disappears.
    if (path_ && parent_.valid()) {
        tree_.reset();
        remove_staging_at(parent_.get(), path_->filename().string());
    } else if (path_) {
        // A destructor has no way to return an error, so a failed removal is ignored; a later run
        // on this host can pick up what remains once this process has ended.
        std::error_code ignored;
        std::filesystem::remove_all(*path_, ignored);
    }
}

}  // namespace dorvane::files::wal_file
