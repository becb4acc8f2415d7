/*
 * Walks an error's chain of causes from the outermost inwards and turns the first IoError that
 * carries EMFILE into a hint text.
 */
#include "app/open_files_hint.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "errors/error.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::app {

std::optional<std::string> open_files_hint(const errors::Base& error) {
    for (const errors::Base* link = &error; link != nullptr; link = link->cause()) {
        const auto* io = dynamic_cast<const errors::IoError*>(link);
        if (io == nullptr || io->code() != EMFILE) {
            continue;
        }
        struct ::rlimit limit {};
        // The soft limit is the one that makes an open fail with EMFILE: 256 is shown as "256", an
        // unlimited or unreadable one as "?".
        const std::string shown =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? std::to_string(limit.rlim_cur)
                                                                                       : std::string("?");
        return tolmen::Tolmen::tolmen("open_files_hint", {{"path", errors::path_text(io->path())}, {"limit", shown}});
    }
    return std::nullopt;
}

}  // namespace dorvane::app
