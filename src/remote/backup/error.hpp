// The errors of the streaming backup: the flow, the base-backup stream, its sinks,
// the start of the WAL task and the WAL task itself.
//
// A variant that only wraps a lower error shows its bare name ("CommonError",
// "DirError"), the wrapped error following in the chain; the others show the text of
// their message key or a fixed English text. `compress_backup::Error` holds the
// failures of writing the compressed WAL archive and reaches callers inside
// `CompressBackupError`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "catalog/catalog.hpp"
#include "common_errors.hpp"
#include "errors/error.hpp"
#include "incremental/cluster_of_backup.hpp"

namespace dorvane::remote::compress_backup {

enum class ErrorKind { AppendWalFileError, AppendTimelineFileError };
using Error = ::errors::Error<ErrorKind>;

[[nodiscard]] Error append_wal_file_error(const std::filesystem::path& archive_path, ::errors::IoError source);
[[nodiscard]] Error append_timeline_file_error(const std::filesystem::path& archive_path, ::errors::IoError source);

}  // namespace dorvane::remote::compress_backup

namespace dorvane::remote::backup {

enum class ErrorKind {
    ClusterVersionGet,
    CreateReplicationSlot,
    CatalogError,
    FileSizeFromHeader,
    CompressError,
    DirError,
    ReplicationSystemInformation,
    ReplicationWalStreamResolve,
    GetTimelineHistoryFile,
    FsUtilsError,
    CommonError,
    TablespaceError,
    CompressBackupError,
    ClusterCatalogVersionMismatch,
    InvalidArchiveFileName,
    InvalidDataStream,
    UnknownStreamPrefix,
    SpcLocationDecoding,
    // The stream broke its own rules: it ended before its end position, inside an
    // archive entry, or before the WAL reached the stop position.
    IncompleteStream,
    // The server refused the base-backup option of an incremental backup (FROM_LSN).
    IncrementalUnsupported,
    // No start position came within the limit of the server's checkpoint.
    StartPositionTimeout,
    // The parent chain of an incremental backup is another cluster's, or its cluster
    // cannot be told.
    ParentOfAnotherCluster,
    // The server's tablespace map is needed (a tablespace path too long for a tar
    // header) and would leave an in-place tablespace out of the backup.
    InPlaceTablespaceWithoutMap,
};
using Error = ::errors::Error<ErrorKind>;

// The versions could not be read in `database` (given with --db-name, or by default
// the user's name): a database without the server's functions, typically.
[[nodiscard]] Error cluster_version_get(std::string database, bool database_given, ::errors::CausePtr source);
[[nodiscard]] Error create_replication_slot(::errors::CausePtr source);
[[nodiscard]] Error catalog_error(catalog::Error source);
[[nodiscard]] Error file_size_from_header(::errors::IoError source);
[[nodiscard]] Error compress_error(::errors::CausePtr source);
[[nodiscard]] Error dir_error(::errors::CausePtr source);
[[nodiscard]] Error replication_system_information(::errors::CausePtr source);
[[nodiscard]] Error replication_wal_stream_resolve(::errors::CausePtr source);
[[nodiscard]] Error get_timeline_history_file(::errors::CausePtr source);
[[nodiscard]] Error fs_utils_error(::errors::CausePtr source);
[[nodiscard]] Error common_error(common_errors::Error source);
[[nodiscard]] Error tablespace_error(::errors::CausePtr source);
[[nodiscard]] Error compress_backup_error(compress_backup::Error source);
[[nodiscard]] Error cluster_catalog_version_mismatch(const std::string& identifier);
// The identity check's refusal of the parent chain ("parent_of_another_cluster", both
// system identifiers); a chain whose cluster cannot be told is wrapped as it is.
[[nodiscard]] Error parent_of_another_cluster(incremental::cluster_of_backup::Error source);
[[nodiscard]] Error invalid_archive_file_name(const std::filesystem::path& path);
[[nodiscard]] Error invalid_data_stream();
[[nodiscard]] Error unknown_stream_prefix(std::uint8_t prefix);
[[nodiscard]] Error spc_location_decoding();
// `what` says which rule the stream broke, in English.
[[nodiscard]] Error incomplete_stream(std::string what);
// `source`: the server's refusal.
[[nodiscard]] Error incremental_unsupported(::errors::CausePtr source);
// `in_place`: the location of the in-place tablespace; `far`: the tablespace location
// that needs the map.
[[nodiscard]] Error in_place_tablespace_without_map(const std::string& in_place, const std::string& far);
// What was seen while a base backup waited for its start position in vain.
struct StartWaitFacts {
    enum class Seen {
        NoAnswer,    // the server did not answer a question about the backup in time
        NoProgress,  // it answered, but the backup came no further after its checkpoint
        Unasked,     // it could not be asked; the wait's limit passed
    };
    Seen seen = Seen::Unasked;
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds limit{0};  // Unasked: the limit of the wait
    std::chrono::milliseconds silence{0};
    std::chrono::milliseconds checkpoint_timeout{0};
    std::chrono::milliseconds wal_sender_timeout{0};  // 0: the server times no peer out
    bool fast_checkpoint = false;
    // The server answered that it worked on the backup's checkpoint: that was the wait.
    bool checkpoint_seen = false;
};
// The message says what was seen, names the server's settings behind the limits and,
// where the checkpoint was the wait and it was a spread one, points to `-f`;
// `source`: the time-out.
[[nodiscard]] Error start_position_timeout(const StartWaitFacts& facts, ::errors::CausePtr source);

}  // namespace dorvane::remote::backup
