#include "catalog/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "catalog/backward_compatibility/backward_compatibility.hpp"
#include "directory/remove_directory.hpp"
#include "errors/try.hpp"
#include "fs_utils/entry_owner.hpp"
#include "logging/logging.hpp"
#include "sys/at.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::catalog {

namespace {

namespace fs = std::filesystem;
namespace js = json_support;
using ::errors::Message;
using js::Json;

constexpr const char* k_log_target = "dorvane::catalog";

// Refuses a catalog that names a backup by anything but a base-36 identifier: such a
// name could make a command work on a path outside the backups directory.
std::expected<void, Error> check_identifiers(const Catalog& catalog) {
    const fs::path file = catalog.catalog_file_path();
    for (const auto& [key, record] : catalog.backups) {
        for (const Identifier* id : {&key, &record.identifier()}) {
            if (!id->is_valid()) {
                return std::unexpected(invalid_backup_identifier(file, id->text()));
            }
        }
        if (record.parent && !record.parent->is_valid()) {
            return std::unexpected(invalid_backup_identifier(file, record.parent->text()));
        }
    }
    return {};
}

// The mode a rewritten catalog file gets: that of the file it replaces, or 0640 (less
// the umask) for a new one; never more than 0640, so no other user reads the catalog.
mode_t file_mode(const std::optional<struct ::stat>& existing) {
    return existing ? (existing->st_mode & fs_utils::k_backup_file_mode) : fs_utils::k_backup_file_mode;
}

// Whom the rewritten catalog is handed to: the backups directory's owner when root
// writes it; otherwise the owner of the file it replaces when that is another user (a
// process that may not hand it over fails, rather than take the catalog over).
std::optional<fs_utils::EntryOwner> file_owner(const fs::path& dir, const std::optional<struct ::stat>& existing) {
    if (const auto status = sys::stat(dir)) {
        if (auto owner = fs_utils::owner_for_entries_in(*status)) {
            return owner;
        }
    }
    if (existing && existing->st_uid != ::geteuid()) {
        return fs_utils::EntryOwner{existing->st_uid, existing->st_gid};
    }
    return std::nullopt;
}

// The whole catalog file, opened beneath the backups directory's descriptor: a link at
// its name (which someone who can write there may plant, toward a file only the
// running user may read) is refused, never followed. Anything but a regular file is
// refused before it is read: a FIFO would block the load, a device would feed it
// endlessly.
std::expected<std::string, ::errors::IoError> read_catalog_text(const sys::Fd& dir, const fs::path& file) {
    const sys::Fd fd = TRY(sys::open_beneath(dir.get(), file.filename(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, file));
    const auto status = TRY(sys::fstat(fd.get(), file));
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(::errors::IoError::other("not a regular file", file));
    }
    std::string text;
    std::array<std::byte, 65536> buffer{};
    for (;;) {
        const std::size_t count = TRY(sys::read(fd.get(), buffer, file));
        if (count == 0) {
            return text;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
}

}  // namespace

Error wrong_directory(directory::Error source) {
    return Error(ErrorKind::WrongDirectory, Message::text("WrongDirectory"), ::errors::share(std::move(source)));
}
Error backup_identifier_exists(const Identifier& identifier) {
    return Error(ErrorKind::BackupIdentifierExists,
                 Message::keyed("backup_identifier_exists", {{"identifier", identifier.text()}}));
}
Error catalog_load_error(const fs::path& path, ::errors::IoError source) {
    return Error(ErrorKind::CatalogLoadError, Message::keyed("catalog_load_error", {{"path", ::errors::path_text(path)}}),
                 ::errors::share(std::move(source)));
}
Error catalog_flush_error(const fs::path& path, ::errors::IoError source) {
    return Error(ErrorKind::CatalogFlushError,
                 Message::keyed("catalog_flush_error", {{"path", ::errors::path_text(path)}}),
                 ::errors::share(std::move(source)));
}
Error catalog_save_error(const fs::path& path, ::errors::IoError source) {
    return Error(ErrorKind::CatalogSaveError, Message::keyed("catalog_save_error", {{"path", ::errors::path_text(path)}}),
                 ::errors::share(std::move(source)));
}
Error catalog_serialization_error(::errors::CausePtr source) {
    return Error(ErrorKind::CatalogSerializationError, Message::keyed("catalog_serialization_error"),
                 std::move(source));
}
Error catalog_update_error(::errors::CausePtr source) {
    return Error(ErrorKind::CatalogUpdateError, Message::text("CatalogUpdateError"), std::move(source));
}
Error common_error(common_errors::Error source) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), ::errors::share(std::move(source)));
}
Error refuse_to_create_catalog() {
    return Error(ErrorKind::RefuseToCreateCatalog, Message::keyed("refuse_to_create_catalog"));
}
Error invalid_backup_identifier(const fs::path& path, const std::string& identifier) {
    return Error(ErrorKind::InvalidBackupIdentifier,
                 Message::keyed("invalid_backup_identifier",
                                {{"path", ::errors::path_text(path)}, {"identifier", identifier}}));
}

Error incomplete_backup_chain(const Identifier& identifier) {
    return Error(ErrorKind::IncompleteBackupChain,
                 Message::keyed("incomplete_backup_chain", {{"identifier", identifier.text()}}));
}

std::string FileChain::to_string() const {
    if (const auto* plain = std::get_if<Plain>(&place)) {
        return ::errors::path_text(plain->path);
    }
    if (const auto* increment = std::get_if<Incremental>(&place)) {
        return ::errors::path_text(increment->path);
    }
    const auto& archived = std::get<Archived>(place);
    return ::errors::path_text(archived.archive) + ":" + ::errors::path_text(archived.inner);
}

std::expected<void, Error> write_catalog_file(const fs::path& path, std::string_view text) {
    fs::path temporary = path;
    temporary += ".tmp";
    // Whatever stands at the temporary name (one left by a crash, or a link, another
    // name of a file, a FIFO someone put there) is unlinked, never opened: the new
    // file is made new, so the catalog is never written through a link.
    ::unlink(temporary.c_str());
    // The catalog file replaced, never what a link at its name leads to.
    std::optional<struct ::stat> existing;
    if (auto status = sys::lstat(path); status && S_ISREG(status->st_mode)) {
        existing = *status;
    }
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto fd = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(existing));
    if (!fd) {
        return std::unexpected(catalog_save_error(path, std::move(fd).error()));
    }
    // From here on a failure removes the temporary file; the catalog itself is untouched.
    auto abandon = [&](Error error) -> std::expected<void, Error> {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    // Handed over before it takes the catalog's name: the catalog never changes owner.
    if (auto handed = fs_utils::hand_over(fd->get(), file_owner(dir, existing), path); !handed) {
        return abandon(catalog_save_error(path, std::move(handed).error()));
    }
    if (auto written = sys::write_all(fd->get(), std::as_bytes(std::span(text.data(), text.size())), temporary);
        !written) {
        return abandon(catalog_serialization_error(::errors::share(std::move(written).error())));
    }
    if (auto synced = sys::fsync(fd->get(), temporary); !synced) {
        return abandon(catalog_flush_error(path, std::move(synced).error()));
    }
    if (auto closed = sys::close(std::move(*fd), temporary); !closed) {
        return abandon(catalog_save_error(path, std::move(closed).error()));
    }
    if (auto renamed = sys::rename(temporary, path); !renamed) {
        return abandon(catalog_save_error(path, std::move(renamed).error()));
    }
    if (auto synced = sys::fsync_dir(dir); !synced) {
        return std::unexpected(catalog_flush_error(path, std::move(synced).error()));
    }
    return {};
}

Catalog Catalog::from_parts(directory::Directory catalog_dir, std::map<Identifier, Backup> backups,
                            DorvaneVersion version) {
    Catalog catalog(std::move(catalog_dir), std::move(version));
    catalog.backups = std::move(backups);
    return catalog;
}

std::expected<Catalog, Error> Catalog::with_directory(const fs::path& dir) {
    auto checked = directory::Directory::new_internal(dir, true, 0750);
    if (!checked) {
        return std::unexpected(wrong_directory(std::move(checked).error()));
    }
    return Catalog(std::move(*checked), DorvaneVersion::current());
}

Catalog Catalog::new_stub(fs::path path) {
    return Catalog(directory::Directory::new_stub(std::move(path)), DorvaneVersion::current());
}

std::expected<Catalog, Error> Catalog::load_or_create(const fs::path& dir, bool cancel_in_progress, bool no_create) {
    // Only a load that may create the catalog makes a missing backups directory.
    auto checked = directory::Directory::new_internal(dir, !no_create, 0750);
    if (!checked) {
        return std::unexpected(wrong_directory(std::move(checked).error()));
    }
    const fs::path file = checked->join(k_catalog_file);

    std::optional<Catalog> loaded;
    auto dir_fd = sys::open(checked->as_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir_fd) {
        return std::unexpected(catalog_load_error(file, std::move(dir_fd).error()));
    }
    auto status = sys::lstatat(dir_fd->get(), k_catalog_file, file);
    if (status && !*status) {
        if (no_create) {
            return std::unexpected(refuse_to_create_catalog());
        }
        auto fresh = TRY(with_directory(dir));  // makes the directory where missing
        TRY(fresh.save());
        loaded = std::move(fresh);
    } else {
        auto text = read_catalog_text(*dir_fd, file);
        if (!text) {
            return std::unexpected(catalog_load_error(file, std::move(text).error()));
        }
        auto parsed = backward_compatibility::parse_or_upgrade_catalog_json(std::move(*text), file);
        if (!parsed) {
            return std::unexpected(catalog_update_error(::errors::share(std::move(parsed).error())));
        }
        loaded = std::move(*parsed);
        // The directory recorded in the file is not used: the catalog is where it was found.
        loaded->catalog_dir = std::move(*checked);
        TRY(check_identifiers(*loaded));
    }

    if (!cancel_in_progress) {
        return std::move(*loaded);
    }
    // Only the lock holder may delete. A deletion that `remove` began and could not
    // finish (a crash) is finished here, and the record of that backup dropped: its
    // removal was decided and its directory is no longer whole.
    bool changed = false;
    for (const fs::path& marked : directory::remove_directory::marked_removals(dir)) {
        std::string name = marked.filename().string();
        name.resize(name.size() - directory::remove_directory::k_removal_mark.size());
        changed = loaded->backups.erase(Identifier(name)) > 0 || changed;
        if (auto finished = directory::remove_directory::finish_removal(marked); !finished) {
            logging::warn(k_log_target, "{}",
                          tolmen::Tolmen::tolmen("marked_removal_failed",
                                                 {{"path", ::errors::path_text(marked)},
                                                  {"error", ::errors::chain_text(finished.error())}}));
        }
    }
    bool cancelled = false;
    for (auto& [id, record] : loaded->backups) {
        if (record.status().type() == backup::Status::Type::InProgress) {
            record.set_status(backup::Status::cancelled());
            cancelled = true;
        }
    }
    // Only a real change is written: a load that changes nothing must also work on a
    // full disk, where the rewrite would fail (list, restore, remove). A change that
    // cannot be written stays in memory and is written by the next save: `remove`
    // frees the space before it saves, so a full disk can still be cleared.
    if (cancelled || changed) {
        if (auto saved = loaded->save(); !saved) {
            logging::warn(k_log_target, "{}",
                          tolmen::Tolmen::tolmen("catalog_not_updated",
                                                 {{"path", ::errors::path_text(file)},
                                                  {"error", ::errors::chain_text(saved.error())}}));
        }
    }
    return std::move(*loaded);
}

std::expected<std::string, Error> Catalog::to_text() const {
    try {
        Json json = Json::object();
        json["catalog_dir"] = directory::to_json(catalog_dir);
        json["backups"] = js::map_to_json(backups, [](const Backup& record) { return backup::to_json(record); });
        json["dorvane_version"] = dorvane_version.to_string();
        return js::pretty(json);
    } catch (const std::exception& e) {
        return std::unexpected(catalog_serialization_error(::errors::share(::errors::TextError(e.what()))));
    }
}

std::expected<void, Error> Catalog::save() const {
    const std::string text = TRY(to_text());
    return write_catalog_file(catalog_file_path(), text);
}

fs::path Catalog::catalog_file_path() const { return catalog_dir.join(k_catalog_file); }

fs::path Catalog::backup_path(const Identifier& identifier) const { return catalog_dir.join(identifier.text()); }

const Backup* Catalog::backup(const Identifier& identifier) const {
    const auto it = backups.find(identifier);
    return it == backups.end() ? nullptr : &it->second;
}

Backup* Catalog::backup_mut(const Identifier& identifier) {
    const auto it = backups.find(identifier);
    return it == backups.end() ? nullptr : &it->second;
}

Identifier Catalog::free_identifier(DateTime start_time) const {
    Identifier id = backup::Base36Encoder::encode(start_time);
    while (backups.contains(id)) {
        start_time += std::chrono::seconds(1);
        id = backup::Base36Encoder::encode(start_time);
    }
    return id;
}

std::expected<void, Error> Catalog::add_backup(Backup record) {
    if (backups.contains(record.identifier())) {
        return std::unexpected(backup_identifier_exists(record.identifier()));
    }
    Identifier id = record.identifier();
    backups.emplace(std::move(id), std::move(record));
    return {};
}

std::expected<void, Error> Catalog::add_and_save_backup(const Backup& record) {
    TRY(add_backup(record));
    return save();
}

std::expected<void, Error> Catalog::update_and_save_backup(const Backup& record) {
    backups.insert_or_assign(record.identifier(), record);
    return save();
}

const Backup* Catalog::backup_parent(const Backup& record) const {
    return record.parent ? backup(*record.parent) : nullptr;
}

const Backup* Catalog::backup_child(const Backup& record) const {
    for (const auto& [id, candidate] : backups) {
        if (candidate.parent && *candidate.parent == record.identifier()) {
            return &candidate;
        }
    }
    return nullptr;
}

std::optional<std::vector<const Backup*>> Catalog::backups_chain(const Identifier& identifier) const {
    const Backup* current = backup(identifier);
    if (current == nullptr) {
        return std::nullopt;
    }
    std::vector<const Backup*> chain{current};
    // The program never writes a cycle of parents; a hand-edited one ends the walk
    // where it closes instead of looping.
    std::set<const Backup*> seen{current};
    for (;;) {
        const Backup* parent = backup_parent(*current);
        if (parent == nullptr || !seen.insert(parent).second) {
            break;
        }
        if (parent->status().is_done()) {
            chain.push_back(parent);
        }
        if (parent->is_full()) {
            break;
        }
        current = parent;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::expected<std::vector<const Backup*>, Error> Catalog::complete_backups_chain(
    const Identifier& identifier) const {
    auto chain = backups_chain(identifier);
    if (!chain || chain->empty() || !chain->front()->is_full() || !chain->front()->status().is_done()) {
        return std::unexpected(incomplete_backup_chain(identifier));
    }
    return std::move(*chain);
}

const Backup* Catalog::backup_progenitor(const Identifier& identifier) const {
    const auto chain = backups_chain(identifier);
    return chain ? chain->front() : nullptr;
}

const Backup* Catalog::progenitor_backup(const Identifier& identifier) const { return backup_progenitor(identifier); }

std::optional<std::vector<const Backup*>> Catalog::older_backups_chain(const Identifier& identifier) const {
    const Backup* current = backup(identifier);
    if (current == nullptr) {
        return std::nullopt;
    }
    std::vector<const Backup*> list{current};
    std::set<const Backup*> seen{current};
    for (;;) {
        const Backup* child = backup_child(*current);
        if (child == nullptr || !seen.insert(child).second) {
            break;
        }
        list.push_back(child);
        current = child;
    }
    std::reverse(list.begin(), list.end());
    return list;
}

const Backup* Catalog::last_backup(bool only_done) const {
    const Backup* newest = nullptr;
    for (const auto& [id, record] : backups) {
        if (only_done && !record.status().is_done()) {
            continue;
        }
        if (newest == nullptr || record.start_time() >= newest->start_time()) {
            newest = &record;
        }
    }
    return newest;
}

std::vector<FileChain> Catalog::get_backup_file_chain(std::span<const Backup* const> chain,
                                                      const fs::path& relative_path) const {
    std::vector<FileChain> places;
    for (const Backup* record : chain) {
        const fs::path dir = backup_path(record->identifier());
        if (!record->is_full()) {
            fs::path increment = dir / relative_path;
            increment += "_incremental";
            if (sys::stat(increment)) {
                places.push_back(FileChain{FileChain::Incremental{std::move(increment)}});
            }
        } else if (record->compressed_size) {
            places.push_back(FileChain{FileChain::Archived{dir / (record->identifier().text() + ".tar.lz4"), relative_path}});
        } else {
            places.push_back(FileChain{FileChain::Plain{dir / relative_path}});
        }
    }
    return places;
}

std::expected<void, Error> Catalog::write_to_backup(Backup& record, fs_utils::TargetTree& dir, const std::string& name,
                                                    std::span<const std::byte> bytes) const {
    const fs::path path = backup_path(record.identifier()) / name;
    // A copy that the backup took of the data directory's own file of this name is
    // replaced (a shorter text written over it would leave its tail). Anything else
    // standing there was not written by the backup and is refused by the exclusive
    // creation below, never followed or written through.
    if (auto copied = dir.open_file(name, O_RDONLY); copied && *copied) {
        if (auto removed = dir.remove_file(name); !removed) {
            return std::unexpected(common_error(common_errors::open_file_error(path, std::move(removed).error())));
        }
    }
    auto fd = dir.create_file(name, 0640);
    if (!fd) {
        return std::unexpected(common_error(common_errors::open_file_error(path, std::move(fd).error())));
    }
    if (auto written = sys::write_all(fd->get(), bytes, path); !written) {
        return std::unexpected(common_error(common_errors::write_file_error(path, std::move(written).error())));
    }
    record.increase_size(bytes.size());
    return {};
}

std::expected<Catalog, std::string> read_current_catalog(std::string_view text) {
    auto json = js::parse_strict(text, "backups");
    if (!json) {
        return std::unexpected(std::move(json).error());
    }
    try {
        if (!json->is_object()) {
            throw js::ReadError("invalid type: " + js::describe(*json) + ", expected struct Catalog");
        }
        const js::StructReader reader(*json, "Catalog", {"catalog_dir", "backups", "dorvane_version"});
        const Json& dir = reader.require(0);
        const Json& records = reader.require(1);
        const Json& version_text = reader.require(2);
        auto catalog_dir = directory::read_directory(dir);
        auto backups = js::read_map<Identifier>(records, [](const Json& value) { return backup::read_backup(value); });
        auto version = DorvaneVersion::parse(js::read_string(version_text));
        if (!version) {
            throw js::ReadError("invalid semantic version " + version_text.dump());
        }
        return Catalog::from_parts(std::move(catalog_dir), std::move(backups), std::move(*version));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace dorvane::catalog
