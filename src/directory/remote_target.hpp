// The remote side of a restore target (see `restore_target`): the data directory and
// each tablespace place on the host of a remote restore, claimed there over the SSH
// link (`partial_target`) and filled through it one request at a time. SFTP knows
// paths only: everything is made below the directory the run claimed there, and a
// claimed directory that is no longer one (a link put in its place) fails the run.
// Archives are unpacked file by file through a private local staging directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "directory/partial_target.hpp"
#include "directory/restore_target.hpp"
#include "files/remote_host.hpp"

namespace dorvane::directory::remote_target {

class RemoteTarget final : public restore_target::RestoreTarget {
public:
    // The mode of the directories a remote restore makes: only their owner enters.
    static constexpr mode_t k_mode = 0700;

    // Claims the data directory `path` on `host` (made where missing) and requires it
    // empty (`RemoteDirNotEmpty`); a failure of the link is `RemoteError`.
    [[nodiscard]] static std::expected<std::unique_ptr<RemoteTarget>, Error> claim(files::RemoteHost& host,
                                                                                 const std::filesystem::path& path);

    [[nodiscard]] const std::filesystem::path& root() const override { return root_; }
    [[nodiscard]] bool parallel() const override { return false; }

    [[nodiscard]] std::expected<void, Error> claim_place(const std::filesystem::path& place) override;
    [[nodiscard]] std::expected<void, Error> check_claims() override;
    [[nodiscard]] std::expected<void, Error> take_back() override { return claims_.remove(); }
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
    // A claimed directory, and whether a link to it stood at its path when claimed.
    struct Claimed {
        std::filesystem::path path;
        bool through_link = false;
    };

    RemoteTarget(files::RemoteHost& host, std::filesystem::path root)
        : host_(host), root_(std::move(root)), claims_(&host) {}

    [[nodiscard]] std::expected<void, Error> claim_empty(const std::filesystem::path& path);

    files::RemoteHost& host_;
    std::filesystem::path root_;
    partial_target::PartialTarget claims_;
    std::vector<Claimed> claimed_;  // the data directory first
    // The widest mode of a settings file sent: 0640 once the copy turned out to give its
    // group access, 0600 otherwise.
    mode_t settings_mode_ = 0600;
};

}  // namespace dorvane::directory::remote_target
