// What a run would leave half-done if it were stopped now, told as it happens to the
// process that supervises it (see `app::interrupt`).
//
// A restore, a replica or a backup runs in a child process; its parent waits for it
// and, when a signal ends the run, stops the child at once and takes back what these
// notes name: the targets the run was filling, the staging directories it had made,
// the backup it was making. The notes travel over a pipe as small frames, so that
// they survive the child however it ends. A run that is not supervised (a unit test,
// a command that leaves nothing behind) has no channel, and every note is a no-op.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::leftovers {

// Child side: the channel's writing end; -1 (the default) leaves notes unsent.
void set_channel(int fd);
[[nodiscard]] bool supervised();

// A target noted before anything was written into it; `existed`: it was an empty
// directory then (and is to be emptied, not removed). `missing_parents`, deepest
// first, are the parents the run may make on the way.
void note_target(const std::filesystem::path& path, bool existed,
                 const std::vector<std::filesystem::path>& missing_parents);
// A target on the remote host of a restore.
void note_remote_target(const std::filesystem::path& path, bool existed);
// The noted targets need no taking back any more: the run finished them, or took
// them back itself.
void targets_settled();

// A local staging directory, made and removed by the run.
void note_staging(const std::filesystem::path& path);
void staging_removed(const std::filesystem::path& path);

// A backup record saved as in progress in the catalog of `catalog_dir`, and the end of
// its run (any final status was saved).
void note_backup(const std::filesystem::path& catalog_dir, std::string_view identifier);
void backup_ended(std::string_view identifier);

// Parent side: what the notes so far add up to.
struct Target {
    std::filesystem::path path;
    bool existed = false;
    bool remote = false;
    std::vector<std::filesystem::path> missing_parents;
};

struct Backup {
    std::filesystem::path catalog_dir;
    std::string identifier;
};

struct State {
    std::vector<Target> targets;
    std::vector<std::filesystem::path> staging;
    std::optional<Backup> backup;
};

// Reads frames from the channel's reading end as they arrive.
class Reader {
public:
    // Takes `bytes` as read; a frame cut by the read waits for the rest.
    void feed(std::string_view bytes);
    [[nodiscard]] const State& state() const { return state_; }

private:
    void apply(char kind, const std::vector<std::string>& fields);

    std::string pending_;
    State state_;
};

}  // namespace dorvane::leftovers
