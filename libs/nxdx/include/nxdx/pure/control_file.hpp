// The server's control file, "global/pg_control" of a data directory.
//
// The program reads a few of its fields (system identifier, catalog version, cluster
// state, the latest checkpoint, data checksum version) and writes one change:
// switching data checksums on in a backup's copy.
// The whole file is mapped into memory and the fields are read and written in place;
// the stored CRC is never checked when reading, and nothing is validated on opening
// except that the file holds at least one 8192-byte block.
//
// A reader opens the file read-only: a direct backup reads the control file of a live
// server, which must never be opened for writing. Only the code that switches
// checksums on opens it read-write, and only a writable `ControlFile` can be changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "errors/error.hpp"
#include "sys/mmap.hpp"
#include "tolmen/tolmen.hpp"

namespace nxdx::pure::control_file {

// Byte offsets of the fields used here (the server's layout, host byte order).
inline constexpr std::size_t SYSTEM_IDENTIFIER_OFFSET = 0;
inline constexpr std::size_t CATALOG_VERSION_OFFSET = 12;
inline constexpr std::size_t DB_STATE_OFFSET = 16;
// checkPoint: the position of the latest checkpoint record, after the state (padded
// to 8) and the time the file was last written.
inline constexpr std::size_t CHECKPOINT_LOCATION_OFFSET = 32;
// checkPointCopy.redo: the position the latest checkpoint's replay starts from.
inline constexpr std::size_t CHECKPOINT_REDO_OFFSET = 40;
// checkPointCopy.ThisTimeLineID: after the state (padded to 8), the time and the
// checkpoint position, the copy of the latest checkpoint begins with its redo position.
inline constexpr std::size_t CHECKPOINT_TIMELINE_OFFSET = 48;
// checkPointCopy.time: when the latest checkpoint was taken, in seconds since the
// epoch (a 64-bit field at offset 64 of the checkpoint copy).
inline constexpr std::size_t CHECKPOINT_TIME_OFFSET = 104;
// minRecoveryPoint and minRecoveryPointTLI: how far WAL must be replayed before the
// files are consistent (after the checkpoint copy and the unlogged-relation position);
// 0 on a cluster that was not in recovery.
inline constexpr std::size_t MIN_RECOVERY_POINT_OFFSET = 136;
inline constexpr std::size_t MIN_RECOVERY_POINT_TIMELINE_OFFSET = 144;
// xlog_seg_size: the cluster's WAL segment size in bytes.
inline constexpr std::size_t WAL_SEGMENT_SIZE_OFFSET = 228;
inline constexpr std::size_t DATA_CHECKSUM_VERSION_OFFSET = 252;
inline constexpr std::size_t CRC_OFFSET = 288;
// The smallest control file accepted.
inline constexpr std::size_t CONTROL_FILE_MIN_SIZE = 8192;

enum class ErrorKind { FileFlush, ReadControlFileData, WrongControlFile, CannotMapFile };
using Error = ::errors::Error<ErrorKind>;

// The cluster state; every stored value outside 0..6 reads as `Unknown`.
enum class DbState {
    Startup,
    Shutdowned,
    ShutdownedInRecovery,
    Shutdowning,
    InCrashRecovery,
    InArchiveRecovery,
    InProduction,
    Unknown,
};

[[nodiscard]] DbState db_state_from_stored(std::int32_t stored);
// The state's key in this module's catalog ("control_file__in_production").
[[nodiscard]] const char* db_state_key(DbState state);
// The state's text in the user's language ("in production").
[[nodiscard]] std::string to_string(DbState state);

class ControlFile {
public:
    // Opens "<dir>/global/pg_control" for reading only. The file is never created.
    [[nodiscard]] static std::expected<ControlFile, Error> open_read_only(const std::filesystem::path& dir);
    // Opens it for reading and writing: for switching checksums on in a backup's copy.
    [[nodiscard]] static std::expected<ControlFile, Error> open_read_write(const std::filesystem::path& dir);
    // Maps `fd`, already open on the control file `path` with the access `access` asks
    // for (a backup's copy opened without following links).
    [[nodiscard]] static std::expected<ControlFile, Error> open_fd(::sys::Fd fd, std::filesystem::path path,
                                                                   ::sys::MapAccess access);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool writable() const { return mapping_.writable(); }

    // The identifier initdb gave the cluster; every copy and standby keeps it.
    [[nodiscard]] std::uint64_t system_identifier() const;
    [[nodiscard]] std::uint32_t catalog_version() const;
    [[nodiscard]] DbState db_state() const;
    // The timeline of the latest checkpoint (or restartpoint).
    [[nodiscard]] std::uint32_t checkpoint_timeline() const;
    // The redo position of the latest checkpoint, as a 64-bit log position.
    [[nodiscard]] std::uint64_t checkpoint_redo() const;
    // The position of the latest checkpoint record, as a 64-bit log position, and the
    // time it was taken (seconds since the epoch): every checkpoint moves them on, the
    // one a clean stop ends with included.
    [[nodiscard]] std::uint64_t checkpoint_location() const;
    [[nodiscard]] std::int64_t checkpoint_time() const;
    // The position WAL replay must reach before the files are consistent, and its
    // timeline: a standby moves it on as it replays, whether it stops cleanly or not.
    [[nodiscard]] std::uint64_t min_recovery_point() const;
    [[nodiscard]] std::uint32_t min_recovery_point_timeline() const;
    // The WAL segment size of the cluster, in bytes.
    [[nodiscard]] std::uint32_t wal_segment_size() const;
    // True exactly when the stored state is 1 (shut down cleanly).
    [[nodiscard]] bool is_db_normal_shutdown() const;
    [[nodiscard]] std::uint32_t checksum_version() const;

    // Writes the data checksum version, then the CRC-32C of bytes 0..287 (so the CRC
    // covers the new version). Changes the mapping only; `flush` brings it to disk.
    // Fails with `FileFlush` on a file opened read-only, changing nothing.
    [[nodiscard]] std::expected<void, Error> enable_checksums(std::uint32_t version);
    // Writes the whole mapping back to the file synchronously.
    [[nodiscard]] std::expected<void, Error> flush();

private:
    ControlFile(std::filesystem::path path, ::sys::Mapping mapping)
        : path_(std::move(path)), mapping_(std::move(mapping)) {}
    [[nodiscard]] static std::expected<ControlFile, Error> open(const std::filesystem::path& dir,
                                                                ::sys::MapAccess access);

    std::filesystem::path path_;
    ::sys::Mapping mapping_;
};

namespace locale {

// Registers this module's English ("en") and Russian ("ru") catalogs, once per
// process: after a success later calls return at once; after a failure the next
// call tries again.
[[nodiscard]] std::expected<void, tolmen::TOLMENError> setup_tolmen();

// The catalog texts, for tests and tools.
[[nodiscard]] std::string_view catalog_en();
[[nodiscard]] std::string_view catalog_ru();

}  // namespace locale

}  // namespace nxdx::pure::control_file
