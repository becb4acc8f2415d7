/*
 * Fills a restore's directories on another host through files::RemoteHost, addressing everything
 * there by path. RemoteTarget::claim takes the data directory first; claim_place and link_place
 * add tablespace places, and claimed_ records them all for check_claims to examine again. Plain
 * files are sent straight from an open descriptor, while archive entries and settings files pass
 * through private local staging directories. settle_modes has to run after global/pg_control is in
 * place and before settings(), because the settings object copies the mode limit when it is made.
 */
#include "directory/remote_target.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "files/archive_file/tar.hpp"
#include "files/config/config.hpp"
#include "incremental/incremental.hpp"
#include "sys/sys.hpp"

namespace dorvane::directory::remote_target {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using errors::CausePtr;
using restore_target::Result;

namespace {

// The same link failure is needed in two error types: this one for claiming and check_claims,
// written_failed for the operations that return restore_target::Result.
Error link_failed(CausePtr cause) { return remote_error(std::move(cause)); }
common_errors::Error written_failed(CausePtr cause) { return common_errors::remote_error(std::move(cause)); }

// A failure of the link as the error of a settings file.
errors::IoError settings_failed(const CausePtr& cause, const fs::path& path) {
    // The settings interface reports an IoError, which is built here from text, so the whole cause
    // chain is flattened into its message instead of being kept as causes.
    return errors::IoError::other(errors::chain_text(*cause), path);
}

// Each regular file of an archive is staged in a private local directory and sent;
// directories are made on the host; nothing else (links, devices) goes there.
class RemoteSink final : public files::archive_file::EntrySink {
public:
    // The sink takes over the staging directory, so it stays with the sink for as long as entries
    // are being extracted.
    RemoteSink(files::RemoteHost& host, fs::path root, std::string label, archive_functions::TemporaryHelper staging)
        : host_(host), root_(std::move(root)), label_(std::move(label)), staging_(std::move(staging)) {}

    std::expected<void, archive_functions::Error> extract(const files::archive_file::tar::Entry& entry,
                                                          const fs::path& relative,
                                                          files::archive_file::tar::TarReader& reader) override {
        const fs::path place = root_ / relative;
        // Only the permission bits are kept: 04755 becomes 0755. An entry that carries no mode
        // counts as 0640.
        const std::uint32_t mode = entry.mode.value_or(0640) & 0777;
        if (entry.is_regular()) {
            // The staging copy is a detail of this side: messages name the remote
            // target, where the file was going.
            const auto staging_failed = [&](errors::IoError e) {
                return archive_functions::unpacking_failed(label_, root_, std::move(e));
            };
            // The extractor is opened at the first regular file and reused for the later ones; an
            // archive holding only directories never opens it.
            if (!extractor_) {
                extractor_.emplace(
                    TRY_MAP(files::archive_file::extract::Extractor::open(staging_.path(), {}), staging_failed));
            }
            // The staged copy only has to be readable by us until it is sent.
            files::archive_file::tar::Entry staged = entry;
            staged.mode = 0600;
            TRY_MAP(extractor_->extract(staged, relative, reader), staging_failed);
            const fs::path copy = staging_.path() / relative;
            // The mode sent is the archive's, not the 0600 of the staged copy: an entry of 0200
            // could not be read back here under its own mode, yet still goes out as 0200.
            TRY_MAP(host_.send(copy, place, mode, false), archive_functions::remote_restore_error);
            // Removing each copy once it is sent keeps the local space needed to about one file at
            // a time, not the whole unpacked archive.
            TRY_MAP(sys::unlink(copy), staging_failed);
        } else if (entry.is_directory()) {
            TRY_MAP(host_.create_path(place, mode), archive_functions::remote_restore_error);
        }
        return {};
    }

    // Nothing is held back until the end: extract has already sent a file, or made a directory, by
    // the time it returns.
    std::expected<void, archive_functions::Error> finish() override { return {}; }

private:
    // Borrowed, so the host must outlive the sink. Nothing here refers to the RemoteTarget that
    // made it.
    files::RemoteHost& host_;
    fs::path root_;
    std::string label_;
    archive_functions::TemporaryHelper staging_;
    std::optional<files::archive_file::extract::Extractor> extractor_;
};

// The settings files of the remote data directory, each fetched into and sent from a
// private local directory.
class RemoteSettings final : public files::config::SettingsFiles {
public:
    // `widest` is a mask of the permission bits a settings file may have, fixed for the life of
    // this object.
    RemoteSettings(files::RemoteHost& host, fs::path dir, mode_t widest)
        : host_(host), dir_(std::move(dir)), widest_(widest) {}

    const fs::path& dir() const override { return dir_; }
    // There is no handle to open, as each method makes its own requests by path.
    sys::Result<void> open() override { return {}; }

    sys::Result<std::optional<std::string>> read(std::string_view name) override {
        const fs::path remote = dir_ / name;
        const auto staging = TRY(staged(remote));
        // Only the last component is used locally, so "conf.d/a.conf" is fetched as "a.conf" and
        // needs no subdirectory. Each call has its own staging directory, so equal last names from
        // different calls do not meet.
        const fs::path local = staging.path() / fs::path(name).filename();
        // Only a regular file is taken over: a link (or a FIFO) at the name is
        // replaced by the file sent, its target never read.
        auto fetched = host_.recv(remote, local);
        if (!fetched) {
            return std::unexpected(settings_failed(fetched.error(), remote));
        }
        // A false from recv is not a failure: the caller gets no content, which differs from the
        // empty string of an empty file.
        if (!*fetched) {
            return std::nullopt;
        }
        return TRY(sys::read_file(local));
    }

    sys::Result<bool> exists(std::string_view name) override {
        const fs::path remote = dir_ / name;
        auto mode = host_.entry_mode(remote);
        if (!mode) {
            return std::unexpected(settings_failed(mode.error(), remote));
        }
        // Anything at the name counts, whatever its kind, so this can be true where read returns
        // nothing.
        return mode->has_value();
    }

    sys::Result<std::optional<std::vector<std::string>>> list(std::string_view name) override {
        const fs::path remote = dir_ / name;
        auto mode = host_.entry_mode(remote);
        if (!mode) {
            return std::unexpected(settings_failed(mode.error(), remote));
        }
        // A missing name and one that is not a directory both give no list, whereas an empty
        // directory gives an empty one. A link to a directory gives none either, since entry_mode
        // describes the link itself.
        if (!*mode || !S_ISDIR(**mode)) {
            return std::nullopt;
        }
        auto entries = host_.list(remote);
        if (!entries) {
            return std::unexpected(settings_failed(entries.error(), remote));
        }
        std::vector<std::string> files;
        for (files::RemoteEntry& entry : *entries) {
            if (!entry.is_dir) {
                files.push_back(std::move(entry.name));
            }
        }
        return files;
    }

    sys::Result<void> replace(std::string_view name, std::string_view content, mode_t mode, bool keep_mode) override {
        const fs::path remote = dir_ / name;
        const auto staging = TRY(staged(remote));
        const fs::path local = staging.path() / fs::path(name).filename();
        auto fd = TRY(sys::open(local, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        TRY(sys::write_all(fd.get(), std::as_bytes(std::span(content.data(), content.size())), local));
        // The close is checked before sending, because a write error may only show up then and the
        // copy sent would be incomplete.
        TRY(sys::close(std::move(fd), local));
        // The copy's settings are private whatever the file-creation mask.
        auto sent_mode = static_cast<std::uint32_t>(mode & widest_);
        if (keep_mode) {
            auto existing = host_.entry_mode(remote);
            if (!existing) {
                return std::unexpected(settings_failed(existing.error(), remote));
            }
            if (*existing && S_ISREG(**existing)) {
                // The mode of the file being replaced wins over the requested one, but stays under
                // the limit: with a limit of 0600, an existing 0644 becomes 0600 and 0400 stays
                // 0400. The mask also drops the file type bits. A missing file, or a link at the
                // name, leaves the requested mode in force.
                sent_mode = **existing & widest_;
            }
        }
        if (auto sent = host_.send(local, remote, sent_mode, false); !sent) {
            return std::unexpected(settings_failed(sent.error(), remote));
        }
        return {};
    }

    sys::Result<void> remove(std::string_view name) override {
        const fs::path remote = dir_ / name;
        if (auto removed = host_.remove_file(remote); !removed) {
            return std::unexpected(settings_failed(removed.error(), remote));
        }
        return {};
    }

private:
    // A staging failure is local, but it is reported against the remote settings file the caller
    // asked for.
    static sys::Result<archive_functions::TemporaryHelper> staged(const fs::path& remote) {
        auto staging = archive_functions::TemporaryHelper::new_(true);
        if (!staging) {
            return std::unexpected(errors::IoError::other(errors::chain_text(staging.error()), remote));
        }
        return std::move(*staging);
    }

    files::RemoteHost& host_;
    fs::path dir_;
    mode_t widest_;
};

}  // namespace

std::expected<std::unique_ptr<RemoteTarget>, Error> RemoteTarget::claim(files::RemoteHost& host, const fs::path& path) {
    // The constructor is private, so std::make_unique could not call it.
    auto target = std::unique_ptr<RemoteTarget>(new RemoteTarget(host, path));
    TRY(target->claim_empty(path));
    return target;
}

std::expected<void, Error> RemoteTarget::claim_empty(const fs::path& path) {
    // Claiming comes first because it makes a missing directory; the checks below then hold for
    // found and made directories alike.
    TRY(claims_.claim(path, k_mode));
    const auto mode = TRY_MAP(host_.entry_mode(path), link_failed);
    // Anything else than a directory (or a link to one) is refused by the check.
    if (!TRY_MAP(host_.check_dir(path), link_failed)) {
        return std::unexpected(is_not_a_directory(path));
    }
    if (!TRY_MAP(host_.list(path, true), link_failed).empty()) {
        return std::unexpected(remote_dir_not_empty(path));
    }
    // Recorded only once the checks have passed. If /data is a link to /mnt/d, entry_mode reports
    // the link while check_dir accepts the directory behind it, so through_link is true.
    claimed_.push_back(Claimed{path, mode && S_ISLNK(*mode)});
    return {};
}

std::expected<void, Error> RemoteTarget::claim_place(const fs::path& place) { return claim_empty(place); }

std::expected<void, Error> RemoteTarget::check_claims() {
    for (const Claimed& claimed : claimed_) {
        const auto mode = TRY_MAP(host_.entry_mode(claimed.path), link_failed);
        // The kind of entry must be the one claimed. A path claimed as a real directory fails once
        // a link stands there, even one leading to a directory; a path claimed through a link must
        // still be a link to a directory, which takes the second request.
        const bool kept = claimed.through_link ? mode && S_ISLNK(*mode) && TRY_MAP(host_.check_dir(claimed.path), link_failed)
                                               : mode && S_ISDIR(*mode);
        if (!kept) {
            return std::unexpected(target_swapped(claimed.path));
        }
    }
    return {};
}

Result<void> RemoteTarget::make_directory(const fs::path& relative, mode_t mode) {
    TRY_MAP(host_.create_path(root_ / relative, mode), written_failed);
    return {};
}

Result<void> RemoteTarget::set_mode(const fs::path& relative, mode_t mode) {
    // The mask lets a caller pass a full st_mode: the file type bits go, while setuid, setgid and
    // sticky stay.
    TRY_MAP(host_.set_mode(root_ / relative, mode & 07777), written_failed);
    return {};
}

Result<bool> RemoteTarget::is_empty(const fs::path& relative) {
    return TRY_MAP(host_.list(root_ / relative, true), written_failed).empty();
}

Result<bool> RemoteTarget::holds_file(const fs::path& relative) {
    const auto mode = TRY_MAP(host_.entry_mode(root_ / relative), written_failed);
    // A missing entry is a plain false, not an error, and so is a link, even one that leads to a
    // regular file.
    return mode && S_ISREG(*mode);
}

Result<std::uint64_t> RemoteTarget::copy_file(restore_target::SourceFile source, const fs::path& relative) {
    // The mode comes from the status held with the open source; 0100600 is sent as 0600 once the
    // type bits are masked off.
    return TRY_MAP(host_.send_open(source.fd.get(), source.path, root_ / relative, source.status.st_mode & 07777),
                   written_failed);
}

Result<void> RemoteTarget::remove_file(const fs::path& relative) {
    TRY_MAP(host_.remove_file(root_ / relative), written_failed);
    return {};
}

std::expected<void, Error> RemoteTarget::link_place(const fs::path& relative, const fs::path& place) {
    bool claimed = false;
    for (const Claimed& candidate : claimed_) {
        claimed = claimed || restore_target::same_place(candidate.path, place);
    }
    // A place already claimed must not go through claim_empty again, which would refuse it as soon
    // as it held any files.
    if (!claimed) {
        TRY(claim_place(place));
    }
    const fs::path link = root_ / relative;
    // Its directory is made where missing, as the local side makes it.
    auto made = host_.create_path(link.parent_path(), k_mode);
    // Both steps share one error: if the parent directory cannot be made, the link is not tried
    // and the failure is reported as that of the link.
    if (made) {
        made = host_.symlink_force(place, link);
    }
    if (!made) {
        return std::unexpected(
            common_error(common_errors::create_remote_symlink_failed(link, place, std::move(made).error())));
    }
    return {};
}

std::expected<void, restore_target::IncrementError> RemoteTarget::restore_increment(restore_target::SourceFile source,
                                                                                     const fs::path& relative) {
    // The increment goes where the local restore would apply it, and is applied there
    // by the remote host.
    const fs::path place = root_ / relative;
    TRY_MAP(host_.send_open(source.fd.get(), source.path, place, source.status.st_mode & 07777),
            incremental::remote_error);
    // Applied only after the send has succeeded, since the host works on the file at `place`.
    TRY_MAP(host_.apply_incremental_file(place), incremental::remote_error);
    return {};
}

// The second half of restore_increment alone: the increment must already lie at `relative` on the
// host.
std::expected<void, restore_target::IncrementError> RemoteTarget::apply_increment(const fs::path& relative) {
    TRY_MAP(host_.apply_incremental_file(root_ / relative), incremental::remote_error);
    return {};
}

std::expected<void, restore_target::ArchiveError> RemoteTarget::check_unpacking(
    const std::vector<const files::archive_file::ArchivedBackupFile*>& archives) {
    // Archives are checked one by one, without adding up their needs here, and the first refusal
    // ends the check.
    for (const files::archive_file::ArchivedBackupFile* archive : archives) {
        TRY(archive_functions::check_temporary_space(*archive));
    }
    return {};
}

std::expected<std::unique_ptr<files::archive_file::EntrySink>, restore_target::ArchiveError> RemoteTarget::unpacker(
    const fs::path& relative, const fs::path& archive, std::size_t /*workers*/) {
    // Each unpacker gets its own staging directory, so two sinks never share staged names. The
    // worker count is ignored, in line with parallel() being false.
    auto staging = TRY(archive_functions::TemporaryHelper::new_(true));
    // Appending an empty path would add a trailing separator ("/data" would become "/data/"), so
    // the root is then used as it is.
    const fs::path root = relative.empty() ? root_ : root_ / relative;
    return std::make_unique<RemoteSink>(host_, root, archive_functions::archive_label(&archive), std::move(staging));
}

std::shared_ptr<files::config::SettingsFiles> RemoteTarget::settings() {
    // The limit is copied now: an object obtained before settle_modes keeps 0600 even if the copy
    // turns out to give its group access.
    return std::make_shared<RemoteSettings>(host_, root_, settings_mode_);
}

// A remote copy belongs to the user the link logged in as: nothing is handed over.
Result<std::optional<uid_t>> RemoteTarget::hand_over(const std::filesystem::path&) { return std::nullopt; }

Result<void> RemoteTarget::settle_modes() {
    // As on this host: a copied control file readable by the group tells a cluster
    // that gives its group access.
    const auto control = TRY_MAP(host_.entry_mode(root_ / "global" / "pg_control"), written_failed);
    // A control file of 0640 has the group read bit, giving 0640 for settings and 0750 for the
    // data directory. With 0600, or with no regular file there, the result is the private pair
    // 0600 and 0700.
    const bool group_access = control && S_ISREG(*control) && (*control & S_IRGRP) != 0;
    settings_mode_ = group_access ? 0640 : 0600;
    // The empty relative path names the data directory itself.
    return set_mode({}, group_access ? 0750 : k_mode);
}

Result<void> RemoteTarget::sync() {
    TRY_MAP(host_.sync_written(root_), written_failed);
    return {};
}

}  // namespace dorvane::directory::remote_target
