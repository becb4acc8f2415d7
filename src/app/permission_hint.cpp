#include "app/permission_hint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "errors/error.hpp"
#include "fs_utils/entry_owner.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::app {

namespace {

// The nearest entry at or above `path` that exists, with its owner.
std::optional<std::pair<std::filesystem::path, uid_t>> nearest_existing(std::filesystem::path path) {
    for (;;) {
        if (const auto status = sys::lstat(path)) {
            return std::pair{path, status->st_uid};
        }
        if (!path.has_relative_path()) {
            return std::nullopt;
        }
        path = path.parent_path();
        if (path.empty()) {
            path = ".";
        }
    }
}

}  // namespace

std::optional<std::string> permission_hint(const errors::Base& error) {
    for (const errors::Base* link = &error; link != nullptr; link = link->cause()) {
        const auto* io = dynamic_cast<const errors::IoError*>(link);
        if (io == nullptr || (io->code() != EACCES && io->code() != EPERM) || io->path().empty()) {
            continue;
        }
        const auto found = nearest_existing(io->path());
        if (!found || found->second == ::geteuid() || ::geteuid() == 0) {
            return std::nullopt;
        }
        const auto& [existing, owner] = *found;
        // The fix is root's to make, for the user the command runs as: never a run as
        // root, nor as whoever owns what stands in the way (which may be a plant).
        const std::string user = fs_utils::user_name(::geteuid());
        const bool missing = existing != io->path();
        return tolmen::Tolmen::tolmen(missing ? "permission_denied_missing_hint" : "permission_denied_hint",
                                      {{"path", errors::path_text(io->path())},
                                       {"dir", errors::path_text(existing)},
                                       {"owner", fs_utils::user_name(owner)},
                                       {"user", user}});
    }
    return std::nullopt;
}

}  // namespace dorvane::app
