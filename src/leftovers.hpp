// What a run would leave half-done if it were stopped now, told as it happens to the
// process that supervises it (see `app::interrupt`).
//
// A restore, a replica or a backup runs in a child process; its parent waits for it
// and, when a signal ends the run, stops the child at once and takes back what these
// notes name (`leftovers/take_back`): the targets the run was filling, the staging
// directories it had made, the backup it was making. The notes travel over a Unix
// socket as frames, so that they survive the child however it ends; a target the run
// claimed travels with the descriptor that holds its claim, so that the claim passes
// to the parent and lasts until the parent has taken the target back. A run that is
// not supervised (a unit test, a command that leaves nothing behind) has no channel,
// and every note is a no-op.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/sys.hpp"

namespace dorvane::leftovers {

// A directory as the kernel knows it: which one stands at a path now is compared with
// this before anything is removed.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of the directory at `path`, a link followed; none when there is none.
[[nodiscard]] std::optional<Identity> directory_identity(const std::filesystem::path& path);

// Child side: the channel's writing end (a Unix stream socket); -1 (the default)
// leaves notes unsent.
void set_channel(int fd);
[[nodiscard]] bool supervised();

// A target noted before anything is made or written there; `existed`: it was an
// empty directory then (and is to be emptied, not removed). `missing_parents`, deepest
// first, are the parents the run may make on the way. `claim`, when not -1, is the
// run's descriptor of the target, locked: the parent keeps a copy of it, and takes
// back only the directory it names. A local target noted without its claim is not
// the run's yet: only an empty directory at its path, which no one holds, is removed
// (the run made it and was stopped before telling).
void note_target(const std::filesystem::path& path, bool existed,
                 const std::vector<std::filesystem::path>& missing_parents, int claim = -1);
// The local target noted missing at `path` is made and claimed by the run: `claim` is
// its locked descriptor.
void target_claimed(const std::filesystem::path& path, int claim);
// A target on the remote host of a restore, with the parents the run may make there.
// One noted missing is the run's only once it says it made it (`remote_target_made`);
// until then only an empty directory at its path is removed.
void note_remote_target(const std::filesystem::path& path, bool existed,
                        const std::vector<std::filesystem::path>& missing_parents);
void remote_target_made(const std::filesystem::path& path);
// The noted targets need no taking back any more: the run finished them, or took
// them back itself.
void targets_settled();

// A local staging directory: its path before it is made, its identity once the run
// made it, and its removal by the run.
void note_staging(const std::filesystem::path& path);
void staging_made(const std::filesystem::path& path, const Identity& made);
void staging_removed(const std::filesystem::path& path);

// A backup the run is about to record in the catalog of `catalog_dir`, noted before
// its record is saved; the parent acts on the record it then finds there.
void note_backup(const std::filesystem::path& catalog_dir, std::string_view identifier);
// The backup's directory, made by the run itself.
void backup_dir_made(const Identity& made);

// A seam for the tests that stop a run at a chosen moment: when the environment
// variable DORVANE_TEST_HOLD is "<point>:<FIFO>" and that FIFO is the tests' own (a
// FIFO, not a link, named "dorvane-test-hold.<point>"), the first arrival at `point`
// waits until a writer of the FIFO has come and gone (the writer's open returning
// tells the test that the run is there), and at most `k_hold_limit_seconds`: a
// variable left set can slow a run down, never stop it. Otherwise nothing happens.
inline constexpr std::string_view k_hold_name = "dorvane-test-hold.";
inline constexpr int k_hold_limit_seconds = 30;
void hold_point(std::string_view point);

// A seam for the tests of a bound measured in minutes: when the environment variable
// DORVANE_TEST_BOUND is "<name>=<seconds>:<FIFO>" and that FIFO is the tests' own (a
// FIFO, not a link, named "dorvane-test-hold.<name>"), the bound `name` is that many
// seconds (at least one) for this run. Otherwise none, and the program's own bound holds.
[[nodiscard]] std::optional<std::chrono::seconds> test_bound(std::string_view name);

// Parent side: what the notes so far add up to.
struct Target {
    std::filesystem::path path;
    bool existed = false;
    bool remote = false;
    std::vector<std::filesystem::path> missing_parents;
    // A target noted missing that the run then made (a local one: claimed).
    bool made = false;
    // The claimed directory and the copy of the run's locked descriptor of it.
    std::optional<Identity> claimed;
    std::shared_ptr<sys::Fd> claim;
};

struct Staging {
    std::filesystem::path path;
    std::optional<Identity> made;
};

struct Backup {
    std::filesystem::path catalog_dir;
    std::string identifier;
    std::optional<Identity> made;
};

struct State {
    std::vector<Target> targets;
    std::vector<Staging> staging;
    std::optional<Backup> backup;
};

// Reads frames from the channel's reading end as they arrive.
class Reader {
public:
    // Takes `bytes` as read, and the descriptors that came with them; a frame cut by
    // the read waits for the rest.
    void feed(std::string_view bytes, std::vector<sys::Fd> descriptors = {});
    [[nodiscard]] const State& state() const { return state_; }

private:
    void apply(char kind, const std::vector<std::string>& fields);

    std::string pending_;
    std::deque<sys::Fd> descriptors_;
    State state_;
};

}  // namespace dorvane::leftovers
