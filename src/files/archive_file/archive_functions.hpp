// Tar-in-LZ4 archives: writing a backup's archive, unpacking archives, and the
// small utilities around them.
//
// Every archive the program writes is one LZ4 frame (64 KiB independent blocks, no
// checksums, no content size) around a tar stream of GNU headers ended by two zero
// blocks. Reading accepts any tar stream inside LZ4 frames. Data always flows through
// the byte-stream stages with bounded buffers.
//
// Unpacking never writes outside its target: entries climbing out with ".." are
// skipped, a leading "/" is ignored, and the extractor (extract.hpp) follows no link
// but the pre-existing ones its caller allows. An archive that is cut short or
// damaged is an error in every operation here, never a partial result.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "files/archive_file/archive_error.hpp"
#include "files/archive_file/archive_file.hpp"
#include "files/archive_file/archive_info.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/extract.hpp"
#include "files/archive_file/lz4_stream.hpp"
#include "files/archive_file/tar.hpp"
#include "files/archive_file/entry_sink.hpp"
#include "progressbar.hpp"

namespace dorvane::files::archive_file::archive_functions {

namespace fs = std::filesystem;
using extract::AllowedLinks;
using progressbar::MaybeProgressBar;

// The archive name for a directory and a name: the name's extension (the part after
// its last dot, a leading dot not counting) replaced by "tar.lz4", or ".tar.lz4"
// appended when it has none. No file-system access.
[[nodiscard]] fs::path archive_path(const fs::path& dir, std::string_view name);

// An archive file with a decoder and a tar reader over it, each stage at a fixed
// place because the next one points to it.
struct ArchiveReading {
    byte_stream::FileSource file;
    std::optional<lz4_stream::Lz4FrameDecoder> decoder;
    std::optional<tar::TarReader> reader;
};

// Opens an archive for reading its entries front to back. `CommonError` holding
// `OpenFileError` when the file cannot be opened, `ArchiveEntriesError` when it does
// not start as an LZ4 frame.
[[nodiscard]] std::expected<std::unique_ptr<ArchiveReading>, Error> open_archive(const fs::path& archive);
// The same for an archive of a backup, opened beneath its backup directory when it
// was checked with one.
[[nodiscard]] std::expected<std::unique_ptr<ArchiveReading>, Error> open_archive(const ArchivedBackupFile& archive);

// A tar writer over an LZ4 frame encoder over an archive file, as one owned value.
class ArchiveWriter {
public:
    // Creates (or truncates) the file; nothing is written to it yet. `workers` threads
    // compress an archive's blocks; the file is the same whatever their number.
    [[nodiscard]] static std::expected<std::unique_ptr<ArchiveWriter>, Error> create(
        const fs::path& archive, lz4_stream::FrameSettings settings = lz4_stream::FrameSettings::Archive,
        std::size_t workers = 1);
    // How the archive's bytes reach its file: written behind on the write pool's
    // threads from a piece of its own (1 MiB), or written at once by the thread that
    // compressed them, for an archive that grows slowly (a streamed backup's WAL), whose
    // piece would be held for the whole run.
    enum class Writes { Behind, Direct };
    // The same over a file the caller made.
    [[nodiscard]] static std::expected<std::unique_ptr<ArchiveWriter>, Error> over(
        byte_stream::FileSink file, lz4_stream::FrameSettings settings = lz4_stream::FrameSettings::Archive,
        std::size_t workers = 1, Writes writes = Writes::Behind);

    [[nodiscard]] tar::TarWriter& tar() { return *tar_; }
    [[nodiscard]] const fs::path& path() const { return file_.path(); }

private:
    friend std::expected<void, Error> finish_archive(const fs::path&, std::unique_ptr<ArchiveWriter>,
                                                     std::uint64_t*);
    friend class ArchiveObject;
    explicit ArchiveWriter(byte_stream::FileSink file) : file_(std::move(file)) {}

    byte_stream::FileSink file_;
    std::optional<lz4_stream::Lz4FrameEncoder> lz4_;
    std::optional<tar::TarWriter> tar_;
};

// Ends the tar stream and the LZ4 frame, syncs the file to disk and closes it; with
// `digest`, the XXH64 digest of the whole file goes there (the writer must keep one).
[[nodiscard]] std::expected<void, Error> finish_archive(const fs::path& archive, std::unique_ptr<ArchiveWriter> writer,
                                                        std::uint64_t* digest = nullptr);

// A file's data as long as it was when opened: a file that grows is cut at that
// length, one that shrinks is padded with zeros up to it, so the data always matches
// the size in the entry's header.
class ArchiveFileWrapper final : public byte_stream::ByteSource {
public:
    // `observer`, when given, sees the file's bytes as they are read.
    [[nodiscard]] static sys::Result<ArchiveFileWrapper> new_(
        sys::Fd file, fs::path path, std::shared_ptr<byte_stream::ReadObserver> observer = nullptr);

    [[nodiscard]] const struct ::stat& metadata() const { return metadata_; }
    [[nodiscard]] std::uint64_t length() const { return static_cast<std::uint64_t>(metadata_.st_size); }
    [[nodiscard]] sys::Result<std::size_t> read(std::span<std::byte> buf) override;
    // The data not read yet, up to the length at opening, for a sink that reads it itself.
    [[nodiscard]] std::optional<byte_stream::FileData> file_data() const override;

private:
    ArchiveFileWrapper(struct ::stat metadata, sys::Fd file, fs::path path,
                       std::shared_ptr<byte_stream::ReadObserver> observer)
        : metadata_(metadata),
          file_(std::make_shared<byte_stream::OpenFile>(
              byte_stream::OpenFile{std::move(file), std::move(path), std::move(observer)})) {}

    struct ::stat metadata_;
    std::uint64_t position_ = 0;
    std::shared_ptr<const byte_stream::OpenFile> file_;
    bool ended_ = false;
};

// The writer of a compressed backup's archive. Directories and files may be appended
// from several threads; each append holds the writer for the whole entry, so
// entries never interleave. A directory must be appended before what is inside it.
class ArchiveObject {
public:
    // Creates target_dir/<name with extension "tar.lz4">; entry paths are made
    // relative to source_root. `workers` threads compress while the caller reads.
    [[nodiscard]] static std::expected<ArchiveObject, Error> new_(const fs::path& source_root,
                                                                 const fs::path& target_dir, std::string_view name,
                                                                 std::size_t workers = 1);
    // The same made new beneath the open directory `target` (a new backup's), the
    // index too; `target` outlives the object.
    [[nodiscard]] static std::expected<ArchiveObject, Error> new_(const fs::path& source_root,
                                                                 fs_utils::TargetTree& target, std::string_view name,
                                                                 std::size_t workers = 1);

    // Appends a directory entry from the directory's metadata (links followed). The
    // source root itself has no entry of its own and is passed over.
    [[nodiscard]] std::expected<void, Error> archive_dir(const fs::path& dir) const;
    // Appends a regular file with the length it has when opened and advances the
    // progress bar by it; anything that is not a regular file is passed over. Skip
    // rules are the caller's. `observer`, when given, sees the file's bytes as they are
    // read (perhaps after this returns, by the compressing workers). Returns 0.
    [[nodiscard]] std::expected<std::uint64_t, Error> archive_file(
        const fs::path& file, const MaybeProgressBar& progress,
        std::shared_ptr<byte_stream::ReadObserver> observer = nullptr) const;
    // Ends the archive durably, then writes the page-signature index beside it. The
    // archive's XXH64 digest, kept as it was written, goes to `digest` when given.
    [[nodiscard]] static std::expected<void, Error> finish(ArchiveObject object, std::uint64_t* digest = nullptr);

    [[nodiscard]] const fs::path& archive_path() const { return archive_path_; }

    ArchiveObject(ArchiveObject&&) noexcept;
    ArchiveObject& operator=(ArchiveObject&&) noexcept;
    ~ArchiveObject();

private:
    struct Shared;
    ArchiveObject(std::unique_ptr<Shared> shared, fs::path source_root, fs::path target_dir, fs::path archive);
    [[nodiscard]] static std::expected<ArchiveObject, Error> over(const fs::path& source_root,
                                                                 const fs::path& target_dir, fs::path archive,
                                                                 std::unique_ptr<ArchiveWriter> writer);
    [[nodiscard]] std::expected<std::string, Error> entry_name(const fs::path& path) const;

    std::unique_ptr<Shared> shared_;
    fs::path source_root_;
    fs::path target_dir_;
    fs::path archive_path_;
    fs_utils::TargetTree* target_ = nullptr;
};

// Packs the given directories and files (absolute, below source_root, each
// directory before its contents) into target_dir/<name>.tar.lz4 with its index, in
// the order given. Returns the archive's path.
[[nodiscard]] std::expected<fs::path, Error> write_archive(const fs::path& source_root,
                                                          std::span<const fs::path> entries,
                                                          const fs::path& target_dir, std::string_view name,
                                                          const MaybeProgressBar& progress);

// The header of a WAL entry streamed into an archive: the given size, mode
// 0o100600, the current time; the caller sets the path.
[[nodiscard]] tar::Header new_header_for_wal(std::uint64_t size);

// Packs one WAL file into target_dir/<name with extension "tar.lz4"> as the single
// entry `name` (compressed by `workers` threads), and returns the file's length. A file,
// link or FIFO already at that name is unlinked first (never followed) and the
// archive made new.
[[nodiscard]] std::expected<std::uint64_t, Error> compress_wal(const fs::path& wal_file, std::string_view name,
                                                              const fs::path& target_dir, std::size_t workers = 1);
// The same with the archive made new beneath `target` (`TargetTree::create_file`)
// under the file name `archive_name`.
[[nodiscard]] std::expected<std::uint64_t, Error> compress_wal(const fs::path& wal_file, std::string_view name,
                                                              fs_utils::TargetTree& target,
                                                              const fs::path& archive_name, std::size_t workers = 1);

// The sum of the entry sizes of an archive.
[[nodiscard]] std::expected<std::uint64_t, Error> backup_size_from_archive(const fs::path& archive);

// Unpacks the first entry whose path equals `file_path` component by component into
// `destination` (which must exist) at its own relative path.
[[nodiscard]] std::expected<void, Error> unpack_specified_file(const fs::path& archive, const fs::path& file_path,
                                                               const fs::path& destination);

// A temporary directory, removed with its contents when released.
class TemporaryHelper {
public:
    [[nodiscard]] static std::expected<TemporaryHelper, Error> new_(bool create);
    TemporaryHelper(TemporaryHelper&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
    TemporaryHelper& operator=(TemporaryHelper&&) = delete;
    ~TemporaryHelper();

    // Only for a helper that holds a directory.
    [[nodiscard]] const fs::path& path() const { return *path_; }

private:
    explicit TemporaryHelper(std::optional<fs::path> path) : path_(std::move(path)) {}
    std::optional<fs::path> path_;
};

// The directory in which temporary directories are made: the system's temporary
// directory (TMPDIR), or /tmp.
[[nodiscard]] fs::path temporary_base();

// Refuses an archive whose largest regular file would not fit into the free space of
// the file system of the local temporary directory (which stages each file of a
// remote unpacking in turn), before anything of it is unpacked. Reads the archive
// through once.
[[nodiscard]] std::expected<void, Error> check_temporary_space(const ArchivedBackupFile& archive);

// Called after an entry is unpacked, with its path relative to the unpacking's root;
// its error ends the unpacking unchanged (a restore applies increments this way).
using AfterEntry = std::function<std::expected<void, Error>(const fs::path& relative)>;

// Opens the sink of an unpacking; called at the first entry that needs one, so that an
// archive without entries leaves a local target it would make unmade.
using OpenSink = std::function<std::expected<std::unique_ptr<EntrySink>, Error>()>;

// The sink of a local unpacking into `tree`: entries are made through it, by one
// writer, or with `workers` above one by that many tasks of the current arena while
// the calling thread reads (parallel_extract.hpp; the result on disk is the same).
// `archive` names the archive in messages (none: a stream being written). `written`
// hears of every entry unpacked; large files go past the page cache with
// `Direct::Try`.
[[nodiscard]] std::expected<std::unique_ptr<EntrySink>, Error> tree_sink(
    std::unique_ptr<fs_utils::TargetTree> tree, const std::optional<fs::path>& archive, std::size_t workers,
    const extract::WrittenFileHook& written = {}, sys::WriteBehind::Direct direct = sys::WriteBehind::Direct::Never);

// The entry loop over any tar reader: every entry that belongs in a target (none
// climbing out, no tablespace link, no process-id file, no replication slot without
// its state) goes to the sink `open_sink` gives, then to `after`. `archive` names the
// archive in messages. Returns the sum of the sizes of the entries it counted.
[[nodiscard]] std::expected<std::uint64_t, Error> unarchive_entries(tar::TarReader& reader,
                                                                   const std::optional<fs::path>& archive,
                                                                   const MaybeProgressBar& progress,
                                                                   const OpenSink& open_sink,
                                                                   const AfterEntry& after = {});

// Unpacks a whole archive into the local directory `target` (made where missing, a
// link at it followed) and returns the sum of the sizes of the entries it counted.
// `allowed_links` lists pre-existing links below the target (relative paths, such as
// "pg_tblspc/16384") that entries may be written through. With several `workers` and
// no `after`, the files are written by that many threads of a pool of their own
// while the calling thread reads the archive.
[[nodiscard]] std::expected<std::uint64_t, Error> unarchive_files(const ArchivedBackupFile& archive,
                                                                 const fs::path& target,
                                                                 const MaybeProgressBar& progress,
                                                                 const AfterEntry& after = {},
                                                                 const AllowedLinks& allowed_links = {},
                                                                 std::size_t workers = 1);

// Unpacks a whole archive into `sink`, as the target it came from chose it, with
// `workers` writers when the sink takes several (an arena of that many threads and
// the reading one is entered for them).
[[nodiscard]] std::expected<std::uint64_t, Error> unarchive_files(const ArchivedBackupFile& archive,
                                                                 const MaybeProgressBar& progress,
                                                                 const OpenSink& open_sink, const AfterEntry& after,
                                                                 std::size_t workers);

// The entry loop over a stream into the local directory `target` (made where
// missing); `written` hears of every local entry unpacked (extract.hpp).
[[nodiscard]] std::expected<std::uint64_t, Error> unarchive_inner(tar::TarReader& reader, const fs::path& target,
                                                                 const MaybeProgressBar& progress,
                                                                 const AllowedLinks& allowed_links = {},
                                                                 const extract::WrittenFileHook& written = {});

// The entry loop of a stream into a tree the caller opened (a new backup's): every
// entry is made through it, nothing by path.
[[nodiscard]] std::expected<std::uint64_t, Error> unarchive_into(tar::TarReader& reader,
                                                                std::unique_ptr<fs_utils::TargetTree> tree,
                                                                const MaybeProgressBar& progress,
                                                                const extract::WrittenFileHook& written = {});

}  // namespace dorvane::files::archive_file::archive_functions
