// The sinks of a base-backup stream: where the tar archives that the server sends
// go.
//
// `UnarchiveCopyData` unpacks each archive into a directory tree as it arrives (an
// uncompressed backup, or the new data directory of a replica): the main data
// directory's archive into the target, a tablespace's archive into
// "pg_tblspc/<oid>" below it. Each archive is unpacked by a streaming unpacker, so
// memory stays bounded whatever the size of an entry, and an archive cut inside an
// entry is an error.
//
// `CompressCopyData` keeps each archive byte for byte inside one LZ4 frame, in a file
// of its own: the main archive in the file the caller opened ("<identifier>.tar.lz4"),
// each tablespace's in "<identifier>.<oid>.tar.lz4" beside it. The frame's blocks are
// compressed by the block workers (lz4_blocks.hpp) as the bytes arrive, while a tar
// reader on a thread of its own adds up the sizes of the entries from the same
// bytes, passing over their data, so an archive cut inside an entry is an error here
// too. That thread also feeds the encoder, so the receiving thread only hands the
// bytes over. The server sends its archives one after another: an archive is ended
// (its frame ended, the file synced and closed) as soon as the next one begins, so
// the memory and threads of the sink stay those of one archive however many
// tablespaces the cluster has. Finishing ends the last one.
//
// Received bytes are handed on as `SharedBytes`: the plain sink's unpacking thread
// and the compressed sink's reader take the received buffers themselves, uncopied.
// Given `WrittenFiles`, either sink records the digest of every file it writes, taken
// as it is written, so that the backup checksum reads nothing back.
//
// `CopyDataState` is either sink; the stream handler writes through it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>

#include "directory/empty_directory.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/lz4_stream.hpp"
#include "files/archive_file/stream_unpacker.hpp"
#include "fs_utils/copy_engine.hpp"
#include "fs_utils/target_tree.hpp"
#include "progressbar.hpp"
#include "remote/backup/error.hpp"

namespace dorvane::directory::restore_target {
class RestoreTarget;
}

namespace dorvane::remote::replication_stream {

using backup::Error;
using directory::empty_directory::EmptyDir;
using files::archive_file::byte_stream::SharedBytes;
using progressbar::MaybeProgressBar;
using Tablespace = std::optional<std::uint64_t>;

class UnarchiveCopyData {
public:
    // `directory` is measured at the end; archives are unpacked below `target`.
    // With `tablespaces_target` the stream handler lays out the tablespace links
    // through that target before the first archive (a replica). `written` (kept by the caller) gets each
    // file unpacked, by its path relative to `directory`.
    // With `tree` (a new backup's, rooted at `target`) every archive is unpacked
    // through it: the main one at its root, a tablespace's at "pg_tblspc/<oid>".
    UnarchiveCopyData(EmptyDir directory, std::filesystem::path target,
                      directory::restore_target::RestoreTarget* tablespaces_target,
                      fs_utils::WrittenFiles* written = nullptr,
                      std::shared_ptr<fs_utils::TargetTree> tree = nullptr);

    // None without an object id, else base/pg_tblspc/<oid>.
    [[nodiscard]] static std::optional<std::filesystem::path> tablespace_path(const std::filesystem::path& base,
                                                                              Tablespace tablespace);

    // The next piece of the archive of `tablespace`. A piece of another archive than
    // the one being unpacked ends that one first.
    [[nodiscard]] std::expected<void, Error> handle_copy_data(SharedBytes data, Tablespace tablespace,
                                                              const MaybeProgressBar& progress);
    [[nodiscard]] std::expected<void, Error> handle_copy_data(std::span<const std::byte> data, Tablespace tablespace,
                                                              const MaybeProgressBar& progress) {
        return handle_copy_data(SharedBytes::copy_of(data), tablespace, progress);
    }
    // The archive being unpacked has ended: waits until it is all on disk.
    [[nodiscard]] std::expected<void, Error> flush(Tablespace tablespace, const MaybeProgressBar& progress);
    // Ends the last archive and returns the bytes below the directory that a backup
    // keeps (the skip rules applied, WAL counted).
    [[nodiscard]] std::expected<std::uint64_t, Error> finish() &&;

    [[nodiscard]] const EmptyDir& directory() const { return directory_; }
    [[nodiscard]] directory::restore_target::RestoreTarget* tablespaces_target() const { return tablespaces_target_; }

private:
    EmptyDir directory_;
    std::filesystem::path target_;
    directory::restore_target::RestoreTarget* tablespaces_target_;
    fs_utils::WrittenFiles* written_;
    std::shared_ptr<fs_utils::TargetTree> tree_;
    std::optional<files::archive_file::archive_functions::StreamUnpacker> current_;
    Tablespace current_tablespace_;
};

// One archive file being written: the server's tar bytes inside one LZ4 frame.
class CompressTablespaceCopyData {
public:
    // Creates (or truncates) the file; `workers` threads compress its blocks.
    [[nodiscard]] static std::expected<CompressTablespaceCopyData, Error> create(const EmptyDir& directory,
                                                                               std::filesystem::path path,
                                                                               std::size_t workers);
    // Takes over a file the caller opened, as above.
    [[nodiscard]] static std::expected<CompressTablespaceCopyData, Error> over(
        const EmptyDir& directory, files::archive_file::byte_stream::FileSink file, std::size_t workers);

    [[nodiscard]] std::expected<void, Error> write(SharedBytes data);
    // Ends the frame, syncs the file and returns the sum of its entry sizes; the
    // file's digest goes to `written` under its name, when given.
    [[nodiscard]] std::expected<std::uint64_t, Error> finish(fs_utils::WrittenFiles* written) &&;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    struct Stages;
    CompressTablespaceCopyData(std::unique_ptr<Stages> stages, std::filesystem::path dir, std::filesystem::path path);
    // The reader's error, or the archive's write failure behind it. Only once the
    // reader's thread has ended.
    [[nodiscard]] Error stream_failed(files::archive_file::archive_functions::Error e) const;

    std::unique_ptr<Stages> stages_;
    std::filesystem::path dir_;
    std::filesystem::path path_;

public:
    CompressTablespaceCopyData(CompressTablespaceCopyData&&) noexcept;
    CompressTablespaceCopyData& operator=(CompressTablespaceCopyData&&) noexcept;
    ~CompressTablespaceCopyData();
};

class CompressCopyData {
public:
    // `main` is the main data directory's archive, already open; the tablespaces'
    // archives are compressed by `workers` threads each. `written` (kept by the
    // caller) gets every archive's digest. With `tree` (the directory's own) the
    // tablespaces' archives are made through it.
    CompressCopyData(EmptyDir directory, CompressTablespaceCopyData main, std::size_t workers,
                     fs_utils::WrittenFiles* written = nullptr,
                     std::shared_ptr<fs_utils::TargetTree> tree = nullptr);

    // Opens the archive of a tablespace next to the main one, ending the archive that
    // received data before it; a second call for the same object id changes nothing.
    [[nodiscard]] std::expected<void, Error> add_tablespace(std::uint64_t oid);
    // Data of a tablespace that has no archive goes into the main archive. Data of
    // another archive than the one that received data last ends that one first; data
    // of an archive that has ended is an error.
    [[nodiscard]] std::expected<void, Error> handle_copy_data(SharedBytes data, Tablespace tablespace,
                                                              const MaybeProgressBar& progress);
    [[nodiscard]] std::expected<void, Error> handle_copy_data(std::span<const std::byte> data, Tablespace tablespace,
                                                              const MaybeProgressBar& progress) {
        return handle_copy_data(SharedBytes::copy_of(data), tablespace, progress);
    }
    // Finishes every archive; the sum of their entry sizes.
    [[nodiscard]] std::expected<std::uint64_t, Error> finish() &&;

private:
    // Ends the archive that received data last, if any.
    [[nodiscard]] std::expected<void, Error> end_receiving();

    EmptyDir directory_;
    std::filesystem::path main_path_;
    std::optional<CompressTablespaceCopyData> main_;  // none once ended
    std::size_t workers_;
    fs_utils::WrittenFiles* written_;
    std::shared_ptr<fs_utils::TargetTree> tree_;
    std::map<std::uint64_t, CompressTablespaceCopyData> tablespaces_;  // not yet ended
    std::set<std::uint64_t> ended_;  // tablespaces whose archives have ended
    // The archive that received data last and has not ended: the main one (none) or a
    // tablespace's.
    std::optional<Tablespace> receiving_;
    std::uint64_t total_ = 0;  // entry sizes of the archives ended so far
};

// The file name of a tablespace's archive: the object id and a dot inserted after
// the first dot of the main archive's name ("ID.tar.lz4" -> "ID.16384.tar.lz4").
[[nodiscard]] std::expected<std::filesystem::path, Error> tablespace_archive_path(const std::filesystem::path& main,
                                                                                  std::uint64_t oid);

class CopyDataState {
public:
    explicit CopyDataState(UnarchiveCopyData sink) : sink_(std::move(sink)) {}
    explicit CopyDataState(std::unique_ptr<CompressCopyData> sink) : sink_(std::move(sink)) {}

    [[nodiscard]] std::expected<void, Error> write(SharedBytes data, Tablespace tablespace,
                                                   const MaybeProgressBar& progress);
    [[nodiscard]] std::expected<std::uint64_t, Error> finish() &&;

    // The plain sink, or null.
    [[nodiscard]] UnarchiveCopyData* unarchive() { return std::get_if<UnarchiveCopyData>(&sink_); }
    // The compressed sink, or null.
    [[nodiscard]] CompressCopyData* compress();

private:
    std::variant<UnarchiveCopyData, std::unique_ptr<CompressCopyData>> sink_;
};

}  // namespace dorvane::remote::replication_stream
