/*
 * Decides from a directory's status and the effective user who is to own entries made there. Run
 * as root, the owner found by `owner_for_entries_in` goes on to `hand_over`; any other process
 * gets none, and `foreign_owner` names the directory's owner if that is someone else.
 */
#include "fs_utils/entry_owner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "sys/file_owner.hpp"

namespace dorvane::fs_utils {

std::optional<EntryOwner> owner_for_entries_in(const struct ::stat& dir) {
    if (::geteuid() != 0 || dir.st_uid == 0) {
        return std::nullopt;
    }
    return EntryOwner{dir.st_uid, dir.st_gid};
}

sys::Result<void> hand_over(int fd, const std::optional<EntryOwner>& owner, const std::filesystem::path& shown) {
    if (!owner) {
        return {};
    }
    return sys::fchown(fd, owner->uid, owner->group, shown);
}

std::optional<std::string> foreign_owner(const struct ::stat& dir) {
    const uid_t self = ::geteuid();
    if (self == 0 || dir.st_uid == self) {
        return std::nullopt;
    }
    return user_name(dir.st_uid);
}

std::string user_name(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // `sysconf` gives -1 when there is no fixed limit; 16384 bytes are taken then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct ::passwd entry {};
    struct ::passwd* found = nullptr;
    // An unknown uid also returns 0, so `found` must be checked: 1234 without an entry becomes
    // "#1234".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    // Appended rather than `"#" + std::to_string(uid)`, which g++ 12 at -O3 warns about
    // wrongly (-Wrestrict).
    std::string unnamed = "#";
    unnamed += std::to_string(uid);
    return unnamed;
}

}  // namespace dorvane::fs_utils
