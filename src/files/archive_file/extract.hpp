// Placing tar entries inside a directory, and nowhere else.
//
// Every entry is made through the root's `fs_utils::TargetTree`: no symbolic link is
// followed on the way but the pre-existing ones the caller names (a restore's
// pg_tblspc/<oid> links to relocated tablespaces), and never one the archive itself
// made; a link, FIFO or file where a directory belongs is replaced by the directory,
// and whatever stands at a file's place is removed and the file made anew, so nothing
// is written through a link or a hard link. Links in the archive are made as links
// (the tree never follows them); a hard link is made only to a regular file the
// archive put inside the root. Only the permission bits of a mode are applied
// (set-user-ID, set-group-ID and sticky bits are dropped); owners and extended
// attributes are not restored; devices and FIFOs are not created.
#pragma once

#include <sys/stat.h>
#include <xxhash.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "files/archive_file/tar.hpp"
#include "fs_utils/target_tree.hpp"
#include "sys/sys.hpp"
#include "sys/write_behind.hpp"

namespace dorvane::files::archive_file::extract {

using Path = std::filesystem::path;
template <class T>
using Result = sys::Result<T>;

// Paths relative to the root of symbolic links that were there before the unpacking
// and may be followed.
using AllowedLinks = std::set<Path>;

// The mode bits applied to what is unpacked: set-user-ID, set-group-ID and sticky
// bits are dropped.
inline constexpr mode_t k_permission_bits = 07777 & ~(S_ISUID | S_ISGID | S_ISVTX);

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
    // The same over a tree the caller opened, whose rules then hold for every entry.
    [[nodiscard]] static Extractor over(std::unique_ptr<fs_utils::TargetTree> tree, WrittenFileHook written = {},
                                        sys::WriteBehind::Direct direct = sys::WriteBehind::Direct::Never);

    // Unpacks the current entry of the reader at `relative` (a cleaned, non-empty
    // relative path) below the root. Missing directories on the way are made with
    // default permissions.
    [[nodiscard]] Result<void> extract(const tar::Entry& entry, const Path& relative, tar::TarReader& reader);

    [[nodiscard]] const Path& root() const;
    // The door through which every entry is made, also for work on what was unpacked;
    // safe to use from several threads.
    [[nodiscard]] fs_utils::TargetTree& tree() { return *tree_; }

private:
    Extractor(std::unique_ptr<fs_utils::TargetTree> tree, WrittenFileHook written, sys::WriteBehind::Direct direct);

    [[nodiscard]] Result<void> make_directory(const Path& relative, const tar::Entry& entry);
    // Writes the entry's data in large pieces; returns its digest when one is wanted.
    [[nodiscard]] Result<std::optional<std::uint64_t>> write_file(const Path& relative, const tar::Entry& entry,
                                                                  tar::TarReader& reader);
    // The data of a small file, written here; of a large one, handed to the write-behind
    // thread, which is done with it on return. Each piece is added to `digest`.
    [[nodiscard]] Result<void> write_small(int fd, const Path& shown, tar::TarReader& reader, XXH64_state_t* digest);
    [[nodiscard]] Result<void> write_large(int fd, const Path& shown, tar::TarReader& reader, XXH64_state_t* digest);

    std::unique_ptr<fs_utils::TargetTree> tree_;
    WrittenFileHook written_;
    std::vector<std::byte> buf_;
    sys::WriteBehind::Direct direct_;
    std::unique_ptr<sys::WriteBehind> behind_;  // made for the first large file
};

}  // namespace dorvane::files::archive_file::extract
