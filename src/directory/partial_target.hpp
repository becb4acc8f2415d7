// The targets a command fills (the data directory of a restore or a replica, the
// tablespace locations), as they were before it wrote anything, so that a command
// that fails part-way takes back what it wrote: the next run would refuse the
// non-empty target, and a partial copy is of no use to anyone.
//
// Only a target that was missing or empty when noted is ever touched: one that did
// not exist is removed whole, with the parents that were missing then (while they are
// empty); one that was empty is emptied and kept. A link naming an empty directory
// counts as that directory: the directory is emptied, the link kept. A target that
// held anything before (or could not be examined) is not noted, so nothing of the
// user's is ever deleted.
//
// Every target (the data directory and each tablespace location) is claimed: told to
// the supervising process first, then made by the run itself when it is missing (an
// exclusive mkdir), then locked for the whole run, so that a stop at any moment leaves
// nothing the run made, a second run into the same target is refused before it
// writes, and only the directory the run claimed (the same device and inode) is ever
// taken back.
//
// Each noted target is also told to the process that supervises the run (see
// `leftovers`), which takes it back in the same way when a signal stops the run; a
// claimed target goes with its locked descriptor, so the claim lasts until then.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "directory/directory.hpp"
#include "errors/chain.hpp"
#include "files/remote_host.hpp"
#include "leftovers.hpp"
#include "sys/sys.hpp"

namespace dorvane::directory::partial_target {

class PartialTarget {
public:
    // `remote`: the host the targets are on; null for local paths.
    explicit PartialTarget(files::RemoteHost* remote = nullptr) : remote_(remote) {}

    // Claims `path` for this run, before anything is written there: made with `mode`
    // (and its missing parents) when nothing is at it, exclusively, and told to the
    // supervising process before it is made; a local one is then locked. A directory
    // another run holds, or made under this run's hands, is `TargetInUse` naming it;
    // something else than a directory at the path is left for the emptiness check to
    // refuse. A claimed target that was missing or empty is noted; a local lock is
    // kept until this value goes. On the remote host, where a directory has no
    // identity to compare, a target the run made is taken back, one it found empty is
    // emptied.
    [[nodiscard]] std::expected<void, Error> claim(const std::filesystem::path& path, mode_t mode);

    // The locked descriptor of the local target claimed at `path`; none when nothing
    // was claimed there (something else than a directory stood at the path).
    [[nodiscard]] std::optional<int> claim_of(const std::filesystem::path& path) const;

    // Whether the run made the target claimed at `path` (nothing stood there).
    [[nodiscard]] bool made(const std::filesystem::path& path) const;

    // The run filled its targets: nothing of them is to be taken back any more.
    void finished() const;

    // The targets of a run that was stopped, as its notes name them (see `leftovers`),
    // for taking back what it wrote: the local ones, or with `remote` those on that host.
    [[nodiscard]] static PartialTarget from_notes(const std::vector<leftovers::Target>& targets,
                                                  files::RemoteHost* remote = nullptr);

    // Removes what was written into every noted target, saying so for each. The first
    // target that could not be cleared is the error ("partial_copy_left", naming it);
    // the others are still tried.
    [[nodiscard]] std::expected<void, Error> remove() const;

    // `failure` unchanged when the removal worked; otherwise `failure` with the
    // removal's error as its last cause, so the chain also says what is left.
    template <class E>
    [[nodiscard]] E after_failure(E failure) const {
        auto removed = remove();
        if (removed) {
            return failure;
        }
        return E(failure.kind(), failure.message(),
                 ::errors::joined_causes(failure, ::errors::share(std::move(removed).error())));
    }

private:
    struct Noted {
        std::filesystem::path path;
        bool existed = false;
        std::vector<std::filesystem::path> missing_parents;  // deepest first
        // A claimed target: only the directory with this identity is taken back.
        std::optional<leftovers::Identity> claimed;
        // A target that was missing: the run made it (a local one: and claimed it).
        // One noted but not made is at most an empty directory at its path.
        bool made = false;
    };
    [[nodiscard]] std::expected<void, Error> claim_remote(const std::filesystem::path& path, mode_t mode);
    // The ancestors of `path` that do not exist, deepest first.
    [[nodiscard]] static std::vector<std::filesystem::path> missing_parents(const std::filesystem::path& path);
    // The same on the remote host.
    [[nodiscard]] std::expected<std::vector<std::filesystem::path>, ::errors::CausePtr> remote_missing_parents(
        const std::filesystem::path& path) const;
    [[nodiscard]] std::expected<bool, ::errors::CausePtr> clear(const Noted& target) const;
    // A target noted missing and never said made: at most an empty directory at its
    // path, removed with the parents noted when no one holds it.
    void abandon(const Noted& target) const;
    // Whether the directory at the target's path is still the one the run claimed.
    [[nodiscard]] std::expected<bool, ::errors::CausePtr> still_claimed(const Noted& target) const;
    // The host the targets lie on, for removing what was written.
    [[nodiscard]] files::TreeHost& host() const;

    files::RemoteHost* remote_;
    std::vector<Noted> noted_;
    // The locked descriptors of the claimed targets, by path.
    std::vector<std::pair<std::filesystem::path, sys::Fd>> claims_;
};

}  // namespace dorvane::directory::partial_target
