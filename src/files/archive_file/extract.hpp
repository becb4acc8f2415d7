// Placing tar entries inside a directory, and nowhere else.
//
// The extractor walks from the root's descriptor one component at a time and opens
// every directory on the way without following symbolic links; the only links it
// follows are the pre-existing ones the caller names (a restore's pg_tblspc/<oid>
// links to relocated tablespaces), and never one the archive itself made. A file or
// link already at an entry's place is unlinked and made anew, so nothing is written
// through a link. Only the permission bits of a mode are applied (set-user-ID,
// set-group-ID and sticky bits are dropped); owners and extended attributes are not
// restored; devices and FIFOs are not created.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "files/archive_file/tar.hpp"
#include "sys/sys.hpp"
#include "sys/write_behind.hpp"

namespace dorvane::files::archive_file::extract {

using Path = std::filesystem::path;
template <class T>
using Result = sys::Result<T>;

// Paths relative to the root of symbolic links that were there before the unpacking
// and may be followed.
using AllowedLinks = std::set<Path>;

// Told, for every entry unpacked at a place (relative to the root), the XXH64 digest
// (seed 0) of the regular file written there, or none when the place now holds
// anything else; so that the files need not be read back for their digests.
using WrittenFileHook = std::function<void(const Path& relative, std::optional<std::uint64_t> digest)>;

class Extractor {
public:
    // Opens an existing root directory (following a link at the root itself). Large
    // files go past the page cache with `Direct::Try` (data not read again soon, such
    // as a backup), through it by default (a restore, which the server reads next).
    [[nodiscard]] static Result<Extractor> open(const Path& root, const AllowedLinks& allowed_links,
                                                WrittenFileHook written = {},
                                                sys::WriteBehind::Direct direct = sys::WriteBehind::Direct::Never);

    // Unpacks the current entry of the reader at `relative` (a cleaned, non-empty
    // relative path) below the root. Missing directories on the way are made with
    // default permissions.
    [[nodiscard]] Result<void> extract(const tar::Entry& entry, const Path& relative, tar::TarReader& reader);

    [[nodiscard]] const Path& root() const { return root_; }

private:
    Extractor(Path root, sys::Fd fd, AllowedLinks allowed, WrittenFileHook written, sys::WriteBehind::Direct direct);

    [[nodiscard]] Result<sys::Fd> descend(const Path& relative_dir, bool create);
    [[nodiscard]] bool may_follow(const Path& relative) const;
    // Removes what is at a place unless it is a directory; errors when it is one.
    [[nodiscard]] Result<void> clear_place(int dir_fd, const Path& name, const Path& relative);
    [[nodiscard]] Result<void> make_directory(int dir_fd, const Path& name, const Path& relative,
                                              const tar::Entry& entry);
    // Writes the entry's data in large pieces; returns its digest when one is wanted.
    [[nodiscard]] Result<std::optional<std::uint64_t>> write_file(int dir_fd, const Path& name, const Path& relative,
                                                                  const tar::Entry& entry, tar::TarReader& reader);
    // The data of a small file, written here; of a large one, handed to the write-behind
    // thread, which is done with it on return. Each piece is added to `digest`.
    [[nodiscard]] Result<void> write_small(int fd, const Path& shown, tar::TarReader& reader, XXH64_state_t* digest);
    [[nodiscard]] Result<void> write_large(int fd, const Path& shown, tar::TarReader& reader, XXH64_state_t* digest);
    [[nodiscard]] Result<void> make_hard_link(int dir_fd, const Path& name, const Path& relative,
                                              const tar::Entry& entry);

    Path root_;
    sys::Fd root_fd_;
    AllowedLinks allowed_;
    std::set<Path> created_links_;
    WrittenFileHook written_;
    std::vector<std::byte> buf_;
    sys::WriteBehind::Direct direct_;
    std::unique_ptr<sys::WriteBehind> behind_;  // made for the first large file
};

}  // namespace dorvane::files::archive_file::extract
