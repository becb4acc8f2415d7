/*
 * Tells which cluster a backup chain belongs to by the system identifier in its
 * "global/pg_control", and compares it with that of a data directory. The search goes from the
 * newest member to the oldest: a plain control file in the member's directory is tried first, then
 * the member's archive if it has one. The first identifier found settles the answer, and a read
 * error ends the search instead of moving on to an older member.
 */
#include "subcommands/validate/cluster_of_backup.hpp"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "fs_utils/backup_entries.hpp"
#include "nxdx/pure/control_file.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::validate::cluster_of_backup {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using nxdx::pure::control_file::ControlFile;

namespace {

const fs::path k_control_file = fs::path("global") / "pg_control";

Error control_error(nxdx::pure::control_file::Error e) {
    return common_error(common_errors::control_file_error(::errors::share(std::move(e))));
}

Error archive_error(const fs::path& archive, ::errors::CausePtr cause) {
    return validate_utils_error(std::make_shared<::errors::TextError>(
        fmt::format("Failed to read the archive {}", ::errors::path_text(archive)), std::move(cause)));
}

// An archive entry's path compared name by name ("./global/pg_control" included).
bool is_control_file_entry(const std::string& entry) {
    // The path is rebuilt from its components, so "./global/pg_control" and "/global/pg_control"
    // both become "global/pg_control" and match. A ".." is kept as it stands, so a path that goes
    // through one does not match.
    fs::path relative;
    for (const auto& part : fs::path(entry)) {
        if (!part.empty() && part != "." && part != "/") {
            relative /= part;
        }
    }
    return relative == k_control_file;
}

// The identifier at the start of the archive's control file entry, or none when the
// archive holds no such entry.
std::expected<std::optional<std::uint64_t>, Error> archived_identifier(const fs::path& archive) {
    auto reading = archive_functions::open_archive(archive);
    if (!reading) {
        return std::unexpected(archive_error(archive, ::errors::share(std::move(reading).error())));
    }
    auto& reader = *(*reading)->reader;
    for (;;) {
        auto entry = reader.next();
        if (!entry) {
            return std::unexpected(archive_error(archive, ::errors::share(std::move(entry).error())));
        }
        if (!entry->has_value()) {
            // The end of the archive is a success without a value, which lets the caller go on to
            // an older member; an error would stop the search.
            return std::optional<std::uint64_t>();
        }
        if (!(*entry)->is_regular() || !is_control_file_entry((*entry)->path)) {
            continue;
        }
        std::array<std::byte, sizeof(std::uint64_t)> bytes{};
        std::size_t got = 0;
        // One call may give fewer bytes than asked for, say 3 of the 8, so the loop asks for the
        // remaining 5 until the array is full or the entry ends.
        while (got < bytes.size()) {
            auto read = reader.read_data(std::span(bytes).subspan(got));
            if (!read) {
                return std::unexpected(archive_error(archive, ::errors::share(std::move(read).error())));
            }
            if (*read == 0) {
                break;
            }
            got += *read;
        }
        // A control file that is present but too short is an error, not an absence: falling back
        // to another member would hide a broken archive.
        if (got < bytes.size()) {
            return std::unexpected(validate_utils_error(std::make_shared<::errors::TextError>(
                fmt::format("The control file in the archive {} is cut short", ::errors::path_text(archive)))));
        }
        // The server's layout, host byte order, as `ControlFile` reads it.
        std::uint64_t identifier = 0;
        std::memcpy(&identifier, bytes.data(), sizeof identifier);
        return identifier;
    }
}

}  // namespace

std::expected<std::uint64_t, Error> chain_system_identifier(std::span<const chain_pages::ChainMember> chain) {
    for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
        const fs::path path = member->dir / k_control_file;
        // lstat looks at the name itself, so a symbolic link counts as present and goes on to the
        // open, which does not follow it. Once the name is there, a failed open or parse is
        // returned and the archive is not tried.
        if (sys::lstat(path)) {
            auto fd = TRY_MAP(fs_utils::open_backup_file(member->dir, path, O_RDONLY), common_error);
            const auto control =
                TRY_MAP(ControlFile::open_fd(std::move(fd), path, ::sys::MapAccess::ReadOnly), control_error);
            return control.system_identifier();
        }
        if (member->archive) {
            if (const auto identifier = TRY(archived_identifier(*member->archive))) {
                return *identifier;
            }
        }
    }
    return std::unexpected(validate_utils_error(std::make_shared<::errors::TextError>(
        fmt::format("Backup {} holds no control file to tell its cluster by; nothing was compared",
                    chain.empty() ? std::string() : chain.back().identifier))));
}

std::expected<void, Error> check_cluster_of_backup(const fs::path& data_dir,
                                                   std::span<const chain_pages::ChainMember> chain) {
    const auto control = TRY_MAP(ControlFile::open_read_only(data_dir), control_error);
    const std::uint64_t backup_identifier = TRY(chain_system_identifier(chain));
    if (control.system_identifier() != backup_identifier) {
        // Taking the last member needs no test here: an empty chain has already failed in
        // chain_system_identifier.
        return std::unexpected(
            other_cluster(data_dir, chain.back().identifier, control.system_identifier(), backup_identifier));
    }
    return {};
}

}  // namespace dorvane::subcommands::validate::cluster_of_backup
