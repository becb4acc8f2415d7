/*
 * Reads what identifies a backup chain's cluster out of the backups themselves and compares it
 * with a given cluster's identifier. `chain_backups` turns catalog records into plain
 * descriptions, and the readers then look in each backup for the plain file first and for the
 * archive entry only when there is no plain file. Nothing is cached, so each call opens the file
 * or archive again. A failed read becomes `ChainUnreadable` with its cause, a missing file is an
 * empty result the caller decides on, and only `check_cluster_of_backup` reports `OtherCluster`.
 */
#include "incremental/cluster_of_backup.hpp"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "fs_utils/backup_entries.hpp"
#include "nxdx/pure/control_file.hpp"
#include "sys/sys.hpp"

namespace dorvane::incremental::cluster_of_backup {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using nxdx::pure::control_file::ControlFile;

namespace {

// Relative, so that it can be both appended to a backup's directory and compared with an archive
// entry's path.
const fs::path k_control_file = fs::path("global") / "pg_control";

// A chain whose control file cannot be read, and why.
Error unreadable(const std::string& identifier, ::errors::CausePtr cause) {
    return Error(ErrorKind::ChainUnreadable,
                 ::errors::Message::keyed("backup_cluster_unreadable", {{"identifier", identifier}}), std::move(cause));
}

// Adds a layer between the chain error and the reader's own error, because the latter alone need
// not tell which archive was being read.
Error archive_error(const std::string& identifier, const fs::path& archive, ::errors::CausePtr cause) {
    return unreadable(identifier, std::make_shared<::errors::TextError>(
                                      fmt::format("Failed to read the archive {}", ::errors::path_text(archive)),
                                      std::move(cause)));
}

// An archive entry's path compared name by name ("./global/pg_control" included).
bool is_entry(const std::string& entry, const fs::path& wanted) {
    // Rebuilds the path without empty, "." and root parts, so "./global/pg_control" and
    // "/global/pg_control" both equal "global/pg_control". A ".." part is kept, so a path that
    // contains one does not match.
    fs::path relative;
    for (const auto& part : fs::path(entry)) {
        if (!part.empty() && part != "." && part != "/") {
            relative /= part;
        }
    }
    return relative == wanted;
}

// The first `length` bytes of the archive's entry `entry_path` (its whole content when
// `exact` is not set and it is shorter), or none when the archive holds no such entry.
std::expected<std::optional<std::vector<std::byte>>, Error> archived_entry_bytes(const std::string& identifier,
                                                                                const fs::path& archive,
                                                                                const fs::path& entry_path,
                                                                                std::size_t length, bool exact) {
    // `reader` below is a reference into what `reading` owns, so `reading` has to stay alive until
    // the last read.
    auto reading = archive_functions::open_archive(archive);
    if (!reading) {
        return std::unexpected(archive_error(identifier, archive, ::errors::share(std::move(reading).error())));
    }
    auto& reader = *(*reading)->reader;
    for (;;) {
        auto entry = reader.next();
        if (!entry) {
            return std::unexpected(archive_error(identifier, archive, ::errors::share(std::move(entry).error())));
        }
        // An empty entry marks the end of the archive, which is not an error here: the caller may
        // look elsewhere.
        if (!entry->has_value()) {
            return std::optional<std::vector<std::byte>>();
        }
        // Entries that are not regular files are passed over even when the name matches. The first
        // regular match ends the search, so a later entry of the same name is never looked at.
        if (!(*entry)->is_regular() || !is_entry((*entry)->path, entry_path)) {
            continue;
        }
        std::vector<std::byte> bytes(length);
        std::size_t got = 0;
        // One read may deliver less than was asked for, so reading goes on behind the bytes
        // already there until the buffer is full or a read returns 0, the end of the entry.
        while (got < bytes.size()) {
            auto read = reader.read_data(std::span(bytes).subspan(got));
            if (!read) {
                return std::unexpected(archive_error(identifier, archive, ::errors::share(std::move(read).error())));
            }
            if (*read == 0) {
                break;
            }
            got += *read;
        }
        // With `length` 8 and an entry of 5 bytes, `exact` makes this an error, and without it the
        // 5 bytes are returned. The text can name the control file because only
        // `archived_control_bytes` sets `exact`.
        if (got < bytes.size() && exact) {
            return std::unexpected(unreadable(identifier, std::make_shared<::errors::TextError>(fmt::format(
                                                              "The control file in the archive {} is cut short",
                                                              ::errors::path_text(archive)))));
        }
        bytes.resize(got);
        return std::optional(std::move(bytes));
    }
}

std::expected<std::optional<std::vector<std::byte>>, Error> archived_control_bytes(const std::string& identifier,
                                                                                  const fs::path& archive,
                                                                                  std::size_t length) {
    return archived_entry_bytes(identifier, archive, k_control_file, length, true);
}

// The identifier at the start of the archive's control file entry, or none when the
// archive holds no such entry.
std::expected<std::optional<std::uint64_t>, Error> archived_identifier(const std::string& identifier,
                                                                       const fs::path& archive) {
    const auto bytes = TRY(archived_control_bytes(identifier, archive, sizeof(std::uint64_t)));
    if (!bytes) {
        return std::optional<std::uint64_t>();
    }
    // The server's layout, host byte order, as `ControlFile` reads it.
    std::uint64_t value = 0;
    // The exact read above guarantees all 8 bytes. Copying them avoids reading an integer through
    // a byte pointer of unknown alignment.
    std::memcpy(&value, bytes->data(), sizeof value);
    return value;
}

}  // namespace

// Keeps the order of `chain`, which the other functions rely on: they take the last element as the
// newest backup. The pointers must not be null.
std::vector<ChainBackup> chain_backups(const catalog::Catalog& catalog, std::span<const catalog::Backup* const> chain) {
    std::vector<ChainBackup> backups;
    backups.reserve(chain.size());
    for (const catalog::Backup* backup : chain) {
        const fs::path dir = catalog.backup_path(backup->identifier());
        // The archive path is only composed, not looked up: an archived backup "X" gets
        // "X.tar.lz4" inside its own directory, and a missing archive shows up when it is opened.
        backups.push_back(ChainBackup{
            .dir = dir,
            .identifier = backup->identifier().text(),
            .archive = backup->is_archived() ? std::optional<fs::path>(dir / (backup->identifier().text() + ".tar.lz4"))
                                             : std::nullopt,
        });
    }
    return backups;
}

// Walks from newest to oldest and tries both places of one backup before going to an older one, so
// a newer archive wins over an older plain file. Only absence moves the search on; a control file
// or archive that fails to read ends it with an error.
std::expected<std::uint64_t, Error> chain_system_identifier(std::span<const ChainBackup> chain) {
    for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
        const fs::path path = member->dir / k_control_file;
        // `lstat` does not follow links, so a link at this path counts as present and goes to the
        // guarded open below instead of being skipped.
        if (sys::lstat(path)) {
            auto fd = fs_utils::open_backup_file(member->dir, path, O_RDONLY);
            if (!fd) {
                return std::unexpected(unreadable(member->identifier, ::errors::share(std::move(fd).error())));
            }
            const auto control = ControlFile::open_fd(std::move(*fd), path, ::sys::MapAccess::ReadOnly);
            if (!control) {
                return std::unexpected(unreadable(member->identifier, ::errors::share(control.error())));
            }
            return control->system_identifier();
        }
        if (member->archive) {
            if (const auto identifier = TRY(archived_identifier(member->identifier, *member->archive))) {
                return *identifier;
            }
        }
    }
    // An empty chain also ends here, and has no newest backup to name.
    const std::string newest = chain.empty() ? std::string() : chain.back().identifier;
    return std::unexpected(unreadable(
        newest, std::make_shared<::errors::TextError>("No backup of its chain holds a control file to tell its cluster by")));
}

std::expected<std::optional<std::vector<std::byte>>, Error> backup_control_bytes(const ChainBackup& backup,
                                                                                std::size_t length) {
    const fs::path path = backup.dir / k_control_file;
    if (sys::lstat(path)) {
        auto fd = fs_utils::open_backup_file(backup.dir, path, O_RDONLY);
        if (!fd) {
            return std::unexpected(unreadable(backup.identifier, ::errors::share(std::move(fd).error())));
        }
        std::vector<std::byte> bytes(length);
        std::size_t got = 0;
        while (got < bytes.size()) {
            auto read = sys::read(fd->get(), std::span(bytes).subspan(got), path);
            if (!read) {
                return std::unexpected(unreadable(backup.identifier, ::errors::share(std::move(read).error())));
            }
            // The end of the file before `length` bytes is an error, so a returned vector is
            // always completely filled.
            if (*read == 0) {
                return std::unexpected(unreadable(
                    backup.identifier, ::errors::share(::errors::IoError::other("the control file is cut short", path))));
            }
            got += *read;
        }
        return std::optional(std::move(bytes));
    }
    if (backup.archive) {
        return archived_control_bytes(backup.identifier, *backup.archive, length);
    }
    return std::optional<std::vector<std::byte>>();
}

std::expected<bool, Error> backup_from_standby(const ChainBackup& backup) {
    // Bounds the memory spent on a label: only its first 65536 bytes are read and searched.
    constexpr std::size_t k_label_limit = 64 * 1024;
    const fs::path label("backup_label");
    const fs::path path = backup.dir / label;
    std::optional<std::vector<std::byte>> bytes;
    if (sys::lstat(path)) {
        auto fd = fs_utils::open_backup_file(backup.dir, path, O_RDONLY);
        if (!fd) {
            return std::unexpected(unreadable(backup.identifier, ::errors::share(std::move(fd).error())));
        }
        bytes.emplace(k_label_limit);
        std::size_t got = 0;
        while (got < bytes->size()) {
            auto read = sys::read(fd->get(), std::span(*bytes).subspan(got), path);
            if (!read) {
                return std::unexpected(unreadable(backup.identifier, ::errors::share(std::move(read).error())));
            }
            // Unlike for the control file, an early end is normal here, and the buffer is cut down
            // to what was read.
            if (*read == 0) {
                break;
            }
            got += *read;
        }
        bytes->resize(got);
    } else if (backup.archive) {
        // Not exact, for the same reason: a label is allowed to be shorter than the limit.
        bytes = TRY(archived_entry_bytes(backup.identifier, *backup.archive, label, k_label_limit, false));
    }
    if (!bytes) {
        return false;
    }
    // The view is given its length because the bytes have no terminator, and it is valid only as
    // long as `bytes` is.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return text.find("BACKUP FROM: standby") != std::string_view::npos;
}

std::expected<void, Error> check_cluster_of_backup(std::uint64_t cluster_identifier,
                                                   std::span<const ChainBackup> chain) {
    // An empty chain fails here and returns at once, which is what makes `chain.back()` below
    // valid.
    const std::uint64_t backup_identifier = TRY(chain_system_identifier(chain));
    if (cluster_identifier != backup_identifier) {
        const tolmen::Args args{{"identifier", chain.back().identifier},
                                {"cluster_identifier", std::to_string(cluster_identifier)},
                                {"backup_identifier", std::to_string(backup_identifier)}};
        return std::unexpected(Error(ErrorKind::OtherCluster, ::errors::Message::keyed("backup_of_other_cluster", args)));
    }
    return {};
}

::errors::Message restated(const Error& other_cluster, std::string key, tolmen::Args extra) {
    // Works on a copy, so the refusal passed in keeps its own arguments. Extra ones are appended
    // without a check for names already present, so they should use new names.
    tolmen::Args args = other_cluster.message().args;
    for (auto& arg : extra) {
        args.push_back(std::move(arg));
    }
    return ::errors::Message::keyed(std::move(key), std::move(args));
}

}  // namespace dorvane::incremental::cluster_of_backup
