// The local side of a restore target (see `restore_target`): the data directory and
// each tablespace place are claimed (`partial_target`), and everything is made beneath
// the claimed, locked descriptors through one `fs_utils::TargetTree`, each place
// attached at its link "pg_tblspc/<oid>". Nothing is reached by a target's path
// again, except to tell whether the claimed directory still stands there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "directory/partial_target.hpp"
#include "directory/restore_target.hpp"
#include "fs_utils/target_tree.hpp"
#include "leftovers.hpp"

namespace dorvane::directory::local_target {

class LocalTarget final : public restore_target::RestoreTarget {
public:
    // Claims the data directory `path` (made with `mode` where missing), requires it
    // empty (`IsNotADirectory`, `InvalidEmptyDir`), and roots the target at the
    // claimed descriptor. Tablespace places are claimed with the same mode.
    [[nodiscard]] static std::expected<std::unique_ptr<LocalTarget>, Error> claim(const std::filesystem::path& path,
                                                                                mode_t mode);

    // A target over the existing directory `path` (a link naming it followed) that
    // this run did not claim: nothing of it is taken back. For a directory its caller
    // holds already.
    [[nodiscard]] static std::expected<std::unique_ptr<LocalTarget>, Error> over_directory(
        const std::filesystem::path& path);

    // The door every entry goes through, for those who write a stream into the target
    // (a replica's base backup and WAL).
    [[nodiscard]] const std::shared_ptr<fs_utils::TargetTree>& tree() const { return tree_; }

    [[nodiscard]] const std::filesystem::path& root() const override { return root_; }
    [[nodiscard]] bool parallel() const override { return true; }

    [[nodiscard]] std::expected<void, Error> claim_place(const std::filesystem::path& place) override;
    [[nodiscard]] std::expected<void, Error> check_claims() override;
    // Nothing more is written: the tree's descriptors go first, so that a run that
    // failed for want of descriptors can still remove what it wrote.
    [[nodiscard]] std::expected<void, Error> take_back() override {
        tree_.reset();
        return claims_.remove();
    }
    void finished() override { claims_.finished(); }

    [[nodiscard]] restore_target::Result<void> make_directory(const std::filesystem::path& relative,
                                                              mode_t mode) override;
    [[nodiscard]] restore_target::Result<void> set_mode(const std::filesystem::path& relative, mode_t mode) override;
    [[nodiscard]] restore_target::Result<bool> is_empty(const std::filesystem::path& relative) override;
    [[nodiscard]] restore_target::Result<bool> holds_file(const std::filesystem::path& relative) override;
    [[nodiscard]] restore_target::Result<std::uint64_t> copy_file(restore_target::SourceFile source,
                                                                  const std::filesystem::path& relative) override;
    [[nodiscard]] restore_target::Result<void> remove_file(const std::filesystem::path& relative) override;
    [[nodiscard]] std::expected<void, Error> link_place(const std::filesystem::path& relative,
                                                        const std::filesystem::path& place) override;
    [[nodiscard]] std::expected<void, restore_target::IncrementError> restore_increment(
        restore_target::SourceFile source, const std::filesystem::path& relative) override;
    [[nodiscard]] std::expected<void, restore_target::IncrementError> apply_increment(
        const std::filesystem::path& relative) override;
    [[nodiscard]] std::expected<void, restore_target::ArchiveError> check_unpacking(
        const std::vector<const files::archive_file::ArchivedBackupFile*>& archives) override;
    [[nodiscard]] std::expected<std::unique_ptr<files::archive_file::EntrySink>, restore_target::ArchiveError>
    unpacker(const std::filesystem::path& relative, const std::filesystem::path& archive,
             std::size_t workers) override;
    [[nodiscard]] std::shared_ptr<files::config::SettingsFiles> settings() override;
    [[nodiscard]] restore_target::Result<std::optional<uid_t>> hand_over(
        const std::filesystem::path& backups_dir) override;
    [[nodiscard]] restore_target::Result<void> settle_modes() override;
    [[nodiscard]] restore_target::Result<void> sync() override;

private:
    // A claimed directory: the data directory or a tablespace place.
    struct Claimed {
        std::filesystem::path path;
        sys::Fd fd;
        leftovers::Identity identity;
    };

    LocalTarget(std::filesystem::path root, mode_t mode) : root_(std::move(root)), mode_(mode) {}

    // Claims `path` and requires it empty; returns a descriptor of it of its own.
    [[nodiscard]] std::expected<Claimed, Error> claim_empty(const std::filesystem::path& path);
    // Hands the claimed directory to the copy's owner when the run made it.
    [[nodiscard]] restore_target::Result<void> hand_over_claim(const Claimed& claimed) const;

    std::filesystem::path root_;
    mode_t mode_;
    partial_target::PartialTarget claims_;
    std::shared_ptr<fs_utils::TargetTree> tree_;
    std::vector<Claimed> claimed_;  // the data directory first
    std::optional<fs_utils::EntryOwner> owner_;  // of what the run makes, run by root
    // The widest mode of a settings file: 0640 once the copy turned out to give its
    // group access, 0600 otherwise.
    mode_t settings_mode_ = 0600;
};

}  // namespace dorvane::directory::local_target
