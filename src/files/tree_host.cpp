/*
 * Removes trees of files through a small set of host operations, so one walk serves this host and
 * any other `TreeHost`. `remove_tree` asks the host for an entry's mode, lists a directory,
 * empties it depth first and then removes it. `LocalHost` answers with system calls and turns
 * their errors into shared causes. The first error stops the walk, leaving what was already
 * removed gone.
 */
#include "files/tree_host.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <type_traits>

#include "errors/try.hpp"
#include "sys/at.hpp"
#include "sys/sys.hpp"

namespace dorvane::files {

namespace fs = std::filesystem;

namespace {

template <class T>
std::expected<T, errors::CausePtr> shared(sys::Result<T> result) {
    if (!result) {
        return std::unexpected(errors::share(std::move(result).error()));
    }
    // A void result has no value to move out, so the dereference below must not be compiled for
    // it.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

class LocalHost final : public TreeHost {
public:
    std::expected<std::optional<std::uint32_t>, errors::CausePtr> entry_mode(const fs::path& path) override {
        auto status = sys::lstat(path);
        if (!status) {
            // Absence is an answer here, not a failure, which lets `remove_tree` succeed on a path
            // that is already gone.
            if (status.error().code() == ENOENT) {
                return std::nullopt;
            }
            return std::unexpected(errors::share(std::move(status).error()));
        }
        return static_cast<std::uint32_t>(status->st_mode);
    }
    std::expected<void, errors::CausePtr> set_mode(const fs::path& path, std::uint32_t mode) override {
        return shared(sys::chmod(path, static_cast<mode_t>(mode)));
    }
    std::expected<std::vector<RemoteEntry>, errors::CausePtr> list(const fs::path& path, bool follow) override {
        // Without `follow`, a link put at the path after its mode was read makes the open fail
        // instead of leading the removal elsewhere.
        auto dir = sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        if (!dir) {
            return std::unexpected(errors::share(std::move(dir).error()));
        }
        std::vector<RemoteEntry> entries;
        for (std::string& name : TRY(shared(sys::entry_names(dir->get(), path)))) {
            const auto status = TRY(shared(sys::lstatat(dir->get(), name, path / name)));
            // An entry that vanished since the names were read has no status and is listed as a
            // non-directory; `remove_file` then accepts its absence.
            const bool is_dir = status && S_ISDIR(status->st_mode);
            entries.push_back(RemoteEntry{std::move(name), is_dir});
        }
        return entries;
    }
    std::expected<void, errors::CausePtr> remove_file(const fs::path& path) override {
        if (auto removed = sys::unlink(path); !removed && removed.error().code() != ENOENT) {
            return std::unexpected(errors::share(std::move(removed).error()));
        }
        return {};
    }
    std::expected<void, errors::CausePtr> remove_empty_dir(const fs::path& path) override {
        return shared(sys::rmdir(path));
    }
};

}  // namespace

TreeHost& local_host() {
    static LocalHost host;
    return host;
}

std::expected<void, errors::CausePtr> remove_tree(TreeHost& host, const fs::path& path, bool keep_top) {
    const auto mode = TRY(host.entry_mode(path));
    if (!mode) {
        return {};
    }
    // A file or link is removed itself. With `keep_top` a link goes on to be listed, but a regular
    // file is still removed.
    if (!S_ISDIR(*mode) && !(keep_top && S_ISLNK(*mode))) {
        return host.remove_file(path);
    }
    // Mode 0555 lacks the owner's write bit and becomes 0755. The mask drops the file type bits,
    // and a link is left out because its own mode says nothing about the directory.
    if (S_ISDIR(*mode) && (*mode & S_IRWXU) != S_IRWXU) {
        TRY(host.set_mode(path, (*mode & 07777) | S_IRWXU));
    }
    // Only the directory to empty may be named through a link.
    for (const RemoteEntry& entry : TRY(host.list(path, keep_top))) {
        const fs::path child = path / entry.name;
        if (entry.is_dir) {
            // Below the top `keep_top` is false, so a link found there is unlinked and a
            // subdirectory goes with its contents.
            TRY(remove_tree(host, child, false));
        } else {
            TRY(host.remove_file(child));
        }
    }
    if (keep_top) {
        return {};
    }
    return host.remove_empty_dir(path);
}

}  // namespace dorvane::files
