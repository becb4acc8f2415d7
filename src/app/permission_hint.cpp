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

// The owner of `path`, or of the nearest entry above it that exists.
std::optional<uid_t> owner_of(std::filesystem::path path) {
    for (;;) {
        if (const auto status = sys::lstat(path)) {
            return status->st_uid;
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

std::optional<std::string> permission_hint(const errors::Base& error, std::string_view command) {
    for (const errors::Base* link = &error; link != nullptr; link = link->cause()) {
        const auto* io = dynamic_cast<const errors::IoError*>(link);
        if (io == nullptr || (io->code() != EACCES && io->code() != EPERM) || io->path().empty()) {
            continue;
        }
        const auto owner = owner_of(io->path());
        if (!owner || *owner == ::geteuid()) {
            return std::nullopt;
        }
        const std::string name = fs_utils::user_name(*owner);
        return tolmen::Tolmen::tolmen("permission_denied_hint", {{"path", errors::path_text(io->path())},
                                                                 {"owner", name},
                                                                 {"user", fs_utils::user_name(::geteuid())},
                                                                 {"command", std::string(command)}});
    }
    return std::nullopt;
}

}  // namespace dorvane::app
