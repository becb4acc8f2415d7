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

// What stands in the way of `path`: the path itself, or the nearest directory above it
// that this user can see; `missing` when everything below that directory is known not
// to exist (rather than hidden by it).
struct InTheWay {
    std::filesystem::path entry;
    uid_t owner;
    bool missing;
};

std::optional<InTheWay> in_the_way(std::filesystem::path path) {
    bool missing = false;
    bool hidden = false;
    for (;;) {
        const auto status = sys::lstat(path);
        if (status) {
            return InTheWay{path, status->st_uid, missing && !hidden};
        }
        if (status.error().code() == ENOENT) {
            missing = true;
        } else {
            hidden = true;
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
        const auto found = in_the_way(io->path());
        if (!found || found->owner == ::geteuid() || ::geteuid() == 0) {
            return std::nullopt;
        }
        // The fix is root's to make, for the user the command runs as: never a run as
        // root, nor as whoever owns what stands in the way (which may be a plant).
        return tolmen::Tolmen::tolmen(found->missing ? "permission_denied_missing_hint" : "permission_denied_hint",
                                      {{"path", errors::path_text(io->path())},
                                       {"dir", errors::path_text(found->entry)},
                                       {"owner", fs_utils::user_name(found->owner)},
                                       {"user", fs_utils::user_name(::geteuid())}});
    }
    return std::nullopt;
}

}  // namespace dorvane::app
