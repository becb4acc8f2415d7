/*
 * Builds the error values of the streaming backup, each from a kind, a message and, where one is
 * given, a lower error as its cause. Most factories go through two local helpers, one for messages
 * found by key and one for finished English text. Lower errors that arrive as concrete types are
 * moved into a shared cause here; the others arrive already shared. The start-position time-out
 * does the most work, since it picks its message and arguments from what was seen during the wait.
 */
#include "remote/backup/error.hpp"

#include <fmt/format.h>

namespace dorvane::remote::compress_backup {

using ::errors::Message;

Error append_wal_file_error(const std::filesystem::path& archive_path, ::errors::IoError source) {
    return Error(ErrorKind::AppendWalFileError,
                 Message::keyed("append_wal_file_error", {{"archive_path", ::errors::path_text(archive_path)}}),
                 ::errors::share(std::move(source)));
}

Error append_timeline_file_error(const std::filesystem::path& archive_path, ::errors::IoError source) {
    return Error(ErrorKind::AppendTimelineFileError,
                 Message::keyed("append_timeline_file_error", {{"archive_path", ::errors::path_text(archive_path)}}),
                 ::errors::share(std::move(source)));
}

}  // namespace dorvane::remote::compress_backup

namespace dorvane::remote::backup {

namespace {

using ::errors::Message;

// The cause stands before the arguments, so a factory that has arguments but no cause must pass
// nullptr explicitly.
Error keyed(ErrorKind kind, const char* key, ::errors::CausePtr source = nullptr, tolmen::Args args = {}) {
    return Error(kind, Message::keyed(key, std::move(args)), std::move(source));
}

Error named(ErrorKind kind, std::string text, ::errors::CausePtr source = nullptr) {
    return Error(kind, Message::text(std::move(text)), std::move(source));
}

}  // namespace

Error cluster_version_get(std::string database, bool database_given, ::errors::CausePtr source) {
    // The word telling where the database name came from is itself looked up by key, and the
    // result goes into the outer message as an argument.
    return keyed(ErrorKind::ClusterVersionGet, "cluster_version_get", std::move(source),
                 {{"database", std::move(database)},
                  {"database_source", tolmen::Tolmen::tolmen(database_given ? "setting_given" : "setting_default")}});
}
Error create_replication_slot(::errors::CausePtr source) {
    std::string text = "CreateReplicationSlot: ";
    // The cause's own text is appended here, so the message shows it directly besides carrying it
    // in the chain. This must happen before the move below empties the pointer; a null cause
    // leaves only the prefix.
    if (source) {
        text += source->text();
    }
    return named(ErrorKind::CreateReplicationSlot, std::move(text), std::move(source));
}
Error catalog_error(catalog::Error source) {
    return keyed(ErrorKind::CatalogError, "catalog_error", ::errors::share(std::move(source)));
}
Error file_size_from_header(::errors::IoError source) {
    return keyed(ErrorKind::FileSizeFromHeader, "file_size_from_header", ::errors::share(std::move(source)));
}
Error compress_error(::errors::CausePtr source) {
    return named(ErrorKind::CompressError, "CompressError", std::move(source));
}
Error dir_error(::errors::CausePtr source) { return named(ErrorKind::DirError, "DirError", std::move(source)); }
Error replication_system_information(::errors::CausePtr source) {
    return keyed(ErrorKind::ReplicationSystemInformation, "replication_system_information", std::move(source));
}
Error replication_wal_stream_resolve(::errors::CausePtr source) {
    return keyed(ErrorKind::ReplicationWalStreamResolve, "replication_wal_stream_resolve", std::move(source));
}
Error get_timeline_history_file(::errors::CausePtr source) {
    return keyed(ErrorKind::GetTimelineHistoryFile, "get_timeline_history_file", std::move(source));
}
Error fs_utils_error(::errors::CausePtr source) {
    return named(ErrorKind::FsUtilsError, "FsUtilsError", std::move(source));
}
Error common_error(common_errors::Error source) {
    return named(ErrorKind::CommonError, "CommonError", ::errors::share(std::move(source)));
}
Error tablespace_error(::errors::CausePtr source) {
    return named(ErrorKind::TablespaceError, "TablespaceError", std::move(source));
}
Error compress_backup_error(compress_backup::Error source) {
    return named(ErrorKind::CompressBackupError, "CompressBackupError", ::errors::share(std::move(source)));
}
Error cluster_catalog_version_mismatch(const std::string& identifier) {
    return keyed(ErrorKind::ClusterCatalogVersionMismatch, "cluster_catalog_version_mismatch", nullptr,
                 {{"identifier", identifier}});
}
Error parent_of_another_cluster(incremental::cluster_of_backup::Error source) {
    // Both outcomes carry the same kind, so a caller that looks only at the kind can't tell a
    // foreign cluster from one that could not be determined. The first takes its message from the
    // identity check, restated under another key, and passes no separate cause; the second keeps
    // the check's error as the cause.
    if (source.kind() == incremental::cluster_of_backup::ErrorKind::OtherCluster) {
        return Error(ErrorKind::ParentOfAnotherCluster,
                     incremental::cluster_of_backup::restated(source, "parent_of_another_cluster"));
    }
    return named(ErrorKind::ParentOfAnotherCluster, "ParentOfAnotherCluster", ::errors::share(std::move(source)));
}
Error invalid_archive_file_name(const std::filesystem::path& path) {
    Error e = named(ErrorKind::InvalidArchiveFileName, "InvalidArchiveFileName");
    (void)path;  // the text does not show it
    return e;
}
Error invalid_data_stream() { return named(ErrorKind::InvalidDataStream, "Invalid data stream"); }
Error unknown_stream_prefix(std::uint8_t prefix) {
    // fmt prints a std::uint8_t as a number, not as a character: a prefix byte 'x' shows as "120".
    return named(ErrorKind::UnknownStreamPrefix, fmt::format("Unknown stream prefix \"{}\"", prefix));
}
Error spc_location_decoding() { return named(ErrorKind::SpcLocationDecoding, "Invalid spc location name decoding"); }
Error incomplete_stream(std::string what) { return named(ErrorKind::IncompleteStream, std::move(what)); }

Error incremental_unsupported(::errors::CausePtr source) {
    return keyed(ErrorKind::IncrementalUnsupported, "incremental_base_backup_unsupported", std::move(source));
}

Error in_place_tablespace_without_map(const std::string& in_place, const std::string& far) {
    return keyed(ErrorKind::InPlaceTablespaceWithoutMap, "in_place_tablespace_without_map", nullptr,
                 {{"path", in_place}, {"far", far}});
}

Error start_position_timeout(const StartWaitFacts& facts, ::errors::CausePtr source) {
    using Seen = StartWaitFacts::Seen;
    // Keeps the fraction, so 1500 ms becomes 1.5.
    const auto seconds = [](std::chrono::milliseconds value) -> tolmen::Value {
        return std::chrono::duration<double>(value).count();
    };
    // Cuts the fraction off instead of rounding: 59999 ms becomes 59. The result is still a
    // double, like that of the lambda above.
    const auto whole_seconds = [](std::chrono::milliseconds value) -> tolmen::Value {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(value).count());
    };
    // A wal_sender_timeout of zero means the server has no such limit to name, so the rule is then
    // worded from the silence alone.
    const std::string silence_rule =
        facts.wal_sender_timeout.count() > 0
            ? tolmen::Tolmen::tolmen("silence_rule_twice", {{"wal_sender_timeout", seconds(facts.wal_sender_timeout)}})
            : tolmen::Tolmen::tolmen("silence_rule_zero", {{"silence", seconds(facts.silence)}});
    // An unasked server leaves the checkpoint as the presumed wait. A server that stopped
    // answering counts only if it had reported the checkpoint before, and NoProgress never counts,
    // because there the checkpoint was already over.
    const bool checkpoint_was_the_wait =
        facts.seen == Seen::Unasked || (facts.seen == Seen::NoAnswer && facts.checkpoint_seen);
    // A backup that already asked for a fast checkpoint gets no hint, since the option would
    // change nothing. The argument is passed either way.
    const std::string hint =
        checkpoint_was_the_wait && !facts.fast_checkpoint ? tolmen::Tolmen::tolmen("start_position_fast_hint") : "";
    tolmen::Args args{{"waited", whole_seconds(facts.waited)},
                      {"silence", seconds(facts.silence)},
                      {"silence_rule", silence_rule},
                      {"hint", hint}};
    // The two cases that return use up source and args by moving them; only Unasked breaks out, so
    // both are still intact for the code after the switch.
    switch (facts.seen) {
        case Seen::NoAnswer:
            return keyed(ErrorKind::StartPositionTimeout, "start_position_no_answer", std::move(source),
                         std::move(args));
        case Seen::NoProgress:
            return keyed(ErrorKind::StartPositionTimeout, "start_position_no_progress", std::move(source),
                         std::move(args));
        case Seen::Unasked:
            break;
    }
    // Only the message for an unasked server gets these two extra values, since there it was the
    // wait's own limit that ran out.
    args.emplace_back("limit", seconds(facts.limit));
    args.emplace_back("checkpoint_timeout", seconds(facts.checkpoint_timeout));
    return keyed(ErrorKind::StartPositionTimeout, "start_position_timeout", std::move(source), std::move(args));
}

}  // namespace dorvane::remote::backup
