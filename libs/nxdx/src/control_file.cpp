/*
 * Maps global/pg_control of a data directory into memory and reads or patches single fields in it
 * by byte offset. Both public openers go through open, which gets a descriptor, and open_fd, which
 * maps the file and refuses one that is too short; the getters rely on that length check and make
 * none of their own. Getters copy their field out of the mapping at each call, so no field is
 * cached. A new checksum version goes into the mapping first, and flush must follow to sync it and
 * to learn of a failed write.
 */
#include "nxdx/pure/control_file.hpp"

#include <fcntl.h>

#include <cstring>

#include "nxdx/pure/crc32c.hpp"

namespace nxdx::pure::control_file {

namespace {

namespace fs = std::filesystem;

// Puts the path into the message arguments under the name the catalog texts use. The cause stays
// null when no system call failed, as with a file that is too short.
Error path_error(ErrorKind kind, const char* key, const fs::path& path, ::errors::CausePtr cause = nullptr) {
    return Error(kind, ::errors::Message::keyed(key, {{"path", ::errors::path_text(path)}}), std::move(cause));
}

// Copies the bytes instead of casting the pointer, so the offset need not be aligned for T. The
// value is taken in host byte order, and the caller must know that offset + sizeof(T) lies inside
// the span.
template <class T>
T load(std::span<const std::byte> bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// T is deduced from the argument, so its type decides how many bytes are overwritten: a
// std::uint32_t replaces exactly four.
template <class T>
void store(std::span<std::byte> bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

// Numbers outside 0 to 6, negative ones included, become Unknown instead of an error.
DbState db_state_from_stored(std::int32_t stored) {
    switch (stored) {
        case 0: return DbState::Startup;
        case 1: return DbState::Shutdowned;
        case 2: return DbState::ShutdownedInRecovery;
        case 3: return DbState::Shutdowning;
        case 4: return DbState::InCrashRecovery;
        case 5: return DbState::InArchiveRecovery;
        case 6: return DbState::InProduction;
        default: return DbState::Unknown;
    }
}

// With no default label, a compiler can warn about a new enumerator that has no case here.
const char* db_state_key(DbState state) {
    switch (state) {
        case DbState::Startup: return "control_file__on_startup";
        case DbState::Shutdowned: return "control_file__shutdowned";
        case DbState::ShutdownedInRecovery: return "control_file__shutdowned_in_recovery";
        case DbState::Shutdowning: return "control_file__shutdowning";
        case DbState::InCrashRecovery: return "control_file__in_crash_recovery";
        case DbState::InArchiveRecovery: return "control_file__in_archive_recovery";
        case DbState::InProduction: return "control_file__in_production";
        case DbState::Unknown: break;
    }
    return "control_file__unknown_db_state";
}

// The key is looked up in the message catalogs, so locale::setup_tolmen has to run before the
// texts can be found.
std::string to_string(DbState state) { return tolmen::Tolmen::tolmen(db_state_key(state)); }

std::expected<ControlFile, Error> ControlFile::open_read_only(const fs::path& dir) {
    return open(dir, ::sys::MapAccess::ReadOnly);
}

std::expected<ControlFile, Error> ControlFile::open_read_write(const fs::path& dir) {
    return open(dir, ::sys::MapAccess::ReadWrite);
}

std::expected<ControlFile, Error> ControlFile::open(const fs::path& dir, ::sys::MapAccess access) {
    fs::path path = dir / "global" / "pg_control";
    // A shared writable mapping needs a descriptor open for reading too, hence O_RDWR and not
    // O_WRONLY.
    const int flags = access == ::sys::MapAccess::ReadWrite ? O_RDWR : O_RDONLY;
    auto fd = ::sys::open(path, flags);
    if (!fd) {
        return std::unexpected(path_error(ErrorKind::ReadControlFileData, "control_file__read_control_file_err", path,
                                          ::errors::share(std::move(fd).error())));
    }
    return open_fd(std::move(*fd), std::move(path), access);
}

std::expected<ControlFile, Error> ControlFile::open_fd(::sys::Fd fd, fs::path path, ::sys::MapAccess access) {
    // An empty file already fails here, because a mapping of length zero is refused; it is
    // reported as CannotMapFile, not as WrongControlFile.
    auto mapping = ::sys::map_file(fd.get(), access, path);
    if (!mapping) {
        return std::unexpected(path_error(ErrorKind::CannotMapFile, "control_file__map_file_err", path,
                                          ::errors::share(std::move(mapping).error())));
    }
    // Only the length is tested: a longer file passes, and the stored CRC is not compared.
    if (mapping->size() < CONTROL_FILE_MIN_SIZE) {
        return std::unexpected(path_error(ErrorKind::WrongControlFile, "control_file__wrong_control_file", path));
    }
    // The mapping keeps the file's pages; the descriptor closes when `fd` goes.
    return ControlFile(std::move(path), std::move(*mapping));
}

std::uint64_t ControlFile::system_identifier() const {
    return load<std::uint64_t>(mapping_.bytes(), SYSTEM_IDENTIFIER_OFFSET);
}

std::uint32_t ControlFile::catalog_version() const {
    return load<std::uint32_t>(mapping_.bytes(), CATALOG_VERSION_OFFSET);
}

DbState ControlFile::db_state() const {
    return db_state_from_stored(load<std::int32_t>(mapping_.bytes(), DB_STATE_OFFSET));
}

// Tests the raw number. A server shut down during recovery (2) does not count as a normal
// shutdown.
bool ControlFile::is_db_normal_shutdown() const { return load<std::int32_t>(mapping_.bytes(), DB_STATE_OFFSET) == 1; }

std::uint32_t ControlFile::checkpoint_timeline() const {
    return load<std::uint32_t>(mapping_.bytes(), CHECKPOINT_TIMELINE_OFFSET);
}

std::uint64_t ControlFile::checkpoint_redo() const {
    return load<std::uint64_t>(mapping_.bytes(), CHECKPOINT_REDO_OFFSET);
}

std::uint64_t ControlFile::checkpoint_location() const {
    return load<std::uint64_t>(mapping_.bytes(), CHECKPOINT_LOCATION_OFFSET);
}

std::int64_t ControlFile::checkpoint_time() const {
    return load<std::int64_t>(mapping_.bytes(), CHECKPOINT_TIME_OFFSET);
}

std::uint64_t ControlFile::min_recovery_point() const {
    return load<std::uint64_t>(mapping_.bytes(), MIN_RECOVERY_POINT_OFFSET);
}

std::uint32_t ControlFile::min_recovery_point_timeline() const {
    return load<std::uint32_t>(mapping_.bytes(), MIN_RECOVERY_POINT_TIMELINE_OFFSET);
}

// Returned as stored; whether it is a possible segment size is left to the caller.
std::uint32_t ControlFile::wal_segment_size() const {
    return load<std::uint32_t>(mapping_.bytes(), WAL_SEGMENT_SIZE_OFFSET);
}

std::uint32_t ControlFile::checksum_version() const {
    return load<std::uint32_t>(mapping_.bytes(), DATA_CHECKSUM_VERSION_OFFSET);
}

std::expected<void, Error> ControlFile::enable_checksums(std::uint32_t version) {
    // Checked before any store, since writing to a read-only mapping would end the process with a
    // signal.
    if (!mapping_.writable()) {
        return std::unexpected(
            path_error(ErrorKind::FileFlush, "control_file__write_file_err", path_,
                       ::errors::share(::errors::IoError::other("the control file is opened read-only", path_))));
    }
    const std::span<std::byte> bytes = mapping_.bytes_mut();
    store(bytes, DATA_CHECKSUM_VERSION_OFFSET, version);
    // The CRC covers the bytes before its own field, and the version is among them, so the version
    // has to be stored first. In the other order the CRC would describe the old contents.
    store(bytes, CRC_OFFSET, crc32c::crc32c(bytes.first(CRC_OFFSET)));
    return {};
}

// Succeeds on a read-only mapping as well. A failed sync has the same kind and key as the refused
// write in enable_checksums; the cause tells them apart.
std::expected<void, Error> ControlFile::flush() {
    auto synced = mapping_.sync(path_);
    if (!synced) {
        return std::unexpected(path_error(ErrorKind::FileFlush, "control_file__write_file_err", path_,
                                          ::errors::share(std::move(synced).error())));
    }
    return {};
}

}  // namespace nxdx::pure::control_file
