/*
 * Reads and writes lz4-compressed tar archives of backups and WAL files. Writing runs from a tar
 * builder through an lz4 encoder into a file sink, and the layers have to be finished in that
 * order before the archive is complete. Reading stacks file, decoder and tar reader the other way
 * round. The functions that unpack a whole archive or stream pass its entries through one filter
 * loop into a sink that writes a directory tree. Threads archiving into one object share its
 * writer under a mutex, so that entries go in whole.
 */
#include "files/archive_file/archive_functions.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "errors/try.hpp"
#include "files/archive_file/entry_path.hpp"
#include "files/archive_file/parallel_extract.hpp"
#include "files/tree_host.hpp"
#include "fs_utils/backup_entries.hpp"
#include "fs_utils/pool.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/target_tree.hpp"
#include "leftovers.hpp"
#include "logging/logging.hpp"
#include "sys/at.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::files::archive_file::archive_functions {

using errors::path_text;
using errors::share;

namespace {

constexpr std::string_view k_log_target = "dorvane::files::archive_file::archive_functions";

auto common(common_errors::Error e) { return common_error(std::move(e)); }

auto unexpected_io(IoError e) { return common_error(common_errors::unexpected_io_error(std::move(e))); }

// The message text is built only when debug logging is on, so a tree with many files does not pay
// for text that nobody sees.
void log_debug(const char* key, tolmen::Args args) {
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "{}", tolmen::Tolmen::tolmen(key, args));
    }
}

// Content size is kept for regular files alone: a directory may report 4096 bytes in st_size, but
// no data follows its header, and a reader told otherwise would take the next headers for content.
tar::Header header_from(const struct ::stat& st, std::string path, tar::EntryType type) {
    tar::Header h;
    h.path = std::move(path);
    h.type = type;
    h.mode = st.st_mode;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.mtime = st.st_mtime;
    h.size = type == tar::EntryType::Regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    return h;
}

// Path components that count when one path is stripped from the front of another.
std::vector<fs::path> components(const fs::path& path) {
    // Repeated and trailing slashes and "." parts drop out, so "/data/./pg/" and "/data/pg" both
    // give "/", "data", "pg". A ".." stays as it is, since nothing is resolved here.
    std::vector<fs::path> out;
    for (const auto& part : path) {
        if (!part.empty() && part != ".") {
            out.push_back(part);
        }
    }
    return out;
}

// Builds the layers in place inside a heap object: the decoder is given the file and the reader is
// given the decoder, so the object must stay where it is once they are set. Handing on the
// unique_ptr leaves those addresses alone. The processor count may be reported as 0 when it is
// unknown, hence the floor of one worker.
std::expected<std::unique_ptr<ArchiveReading>, Error> read_archive(sys::Fd fd, const fs::path& archive) {
    byte_stream::FileSource file(std::move(fd), archive);
    auto reading = std::make_unique<ArchiveReading>(ArchiveReading{std::move(file), std::nullopt, std::nullopt});
    // An archive is read once, front to back: a cold one comes off the disk while the
    // blocks before are decoded and written.
    reading->file.read_ahead();
    // Every processor decompresses: restores, WAL restores and checks all read here.
    const std::size_t workers = std::max(1U, std::thread::hardware_concurrency());
    reading->decoder.emplace(TRY_MAP(lz4_stream::Lz4FrameDecoder::create(reading->file, workers), [&](IoError e) {
        return archive_entries_error(path_text(archive), std::move(e));
    }));
    reading->reader.emplace(*reading->decoder);
    return reading;
}

}  // namespace

std::expected<std::unique_ptr<ArchiveReading>, Error> open_archive(const fs::path& archive) {
    // An archive lies in a backup or WAL directory, which is not trusted: a link is not
    // followed and only a regular file is read (a FIFO does not block the open).
    const auto open_failed = [&](IoError e) { return common(common_errors::open_file_error(archive, std::move(e))); };
    auto fd = TRY_MAP(sys::open(archive, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), open_failed);
    // The type is taken from the open descriptor and not from the name, so the file that is
    // checked is the file that is read, even if the name is given to another one meanwhile.
    const auto status = TRY_MAP(sys::fstat(fd.get(), archive), open_failed);
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(open_failed(IoError::other("not a regular file", archive)));
    }
    // Non-blocking mode was wanted for the open alone. Setting the status flags to 0 clears it and
    // leaves the read-only access mode, which F_SETFL does not change.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) {
        return std::unexpected(open_failed(IoError::from_errno(archive)));
    }
    return read_archive(std::move(fd), archive);
}

std::expected<std::unique_ptr<ArchiveReading>, Error> open_archive(const ArchivedBackupFile& archive) {
    // An archive without a root takes the route by plain path, which looks at the file type again:
    // the file may have been replaced since the check that made this value.
    if (!archive.root()) {
        return open_archive(archive.as_path());
    }
    // Beneath the backup directory: no link on the way is followed.
    auto fd = TRY_MAP(fs_utils::open_backup_file(*archive.root(), archive.as_path(), O_RDONLY), common);
    return read_archive(std::move(fd), archive.as_path());
}

// Only the last extension is cut before the new one is added: "base.tar" gives "base.tar.lz4" and
// "a.b.c" gives "a.b.tar.lz4". A name without a dot is kept whole, and so is one whose only dot
// comes first: ".hidden" gives ".hidden.tar.lz4".
fs::path archive_path(const fs::path& dir, std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    return dir / (std::string(stem) + ".tar.lz4");
}

std::expected<std::unique_ptr<ArchiveWriter>, Error> ArchiveWriter::create(const fs::path& archive,
                                                                           lz4_stream::FrameSettings settings,
                                                                           std::size_t workers) {
    auto file = TRY_MAP(byte_stream::FileSink::create(archive),
                        [&](IoError e) { return common(common_errors::create_file_error(archive, std::move(e))); });
    return over(std::move(file), settings, workers);
}

// Stacks the encoder and the tar builder on a file that is already open. The encoder is given the
// sink inside the writer and the builder is given that encoder, so the sink has to reach its final
// place on the heap before either is made.
std::expected<std::unique_ptr<ArchiveWriter>, Error> ArchiveWriter::over(byte_stream::FileSink file,
                                                                         lz4_stream::FrameSettings settings,
                                                                         std::size_t workers, Writes writes) {
    // A copy, because the sink is moved into the writer below while the error message still needs
    // the path.
    const fs::path archive = file.path();
    // Through the page cache, each window dropped from it once it is on disk: the
    // archive reuses a few warm cache pages instead of taking fresh ones as fast as the
    // encoder fills them, which on some machines costs the writing thread several
    // times as much in one run as in the next. A direct write, past the cache, is
    // steady too, but one write in flight leaves the compressing workers waiting for
    // the disk, where the cache's write-back keeps many writes in flight.
    if (writes == Writes::Behind) {
        file.write_behind(sys::WriteBehind::Direct::DropBehind);
    }
    auto writer = std::unique_ptr<ArchiveWriter>(new ArchiveWriter(std::move(file)));
    writer->lz4_.emplace(TRY_MAP(lz4_stream::Lz4FrameEncoder::create(writer->file_, settings, workers),
                                 [&](IoError e) { return encoder_build_failed(archive, std::move(e)); }));
    writer->tar_.emplace(*writer->lz4_);
    return writer;
}

// Completes the archive and uses up the writer. The end of the tar goes through the encoder and
// the end of the lz4 frame goes into the file, so each layer is finished before the one beneath
// it. An error at one step returns at once, and the steps after it are not run.
std::expected<void, Error> finish_archive(const fs::path& archive, std::unique_ptr<ArchiveWriter> writer,
                                          std::uint64_t* digest) {
    // The path carried by the error tells the causes apart: one that names the archive came from
    // writing it, for instance on a full disk, and is reported as a write error of its file
    // system.
    TRY_MAP(writer->tar_->finish(), [&](IoError e) {
        return e.path() == archive ? common(common_errors::file_system_write_error(archive, std::move(e)))
                                   : unexpected_io(std::move(e));
    });
    TRY_MAP(writer->lz4_->finish(), [&](IoError e) {
        if (e.path() == archive) {
            return common(common_errors::file_system_write_error(archive, std::move(e)));
        }
        return common(common_errors::finish_archive_error(archive, share(std::move(e))));
    });
    const auto flush_failed = [&](IoError e) { return common(common_errors::flush_error(archive, std::move(e))); };
    // Synced before it is closed, so that an archive reported as finished has been handed to the
    // disk and a late write error still reaches the caller.
    TRY_MAP(writer->file_.sync(), flush_failed);
    TRY_MAP(writer->file_.close(), flush_failed);
    // The digest is filled in only after a successful close. Asking for it requires that
    // keep_digest was called on the sink, as ArchiveObject::over does; the WAL functions ask for
    // none.
    if (digest != nullptr) {
        *digest = writer->file_.digest().value();
    }
    return {};
}

sys::Result<ArchiveFileWrapper> ArchiveFileWrapper::new_(sys::Fd file, fs::path path,
                                                         std::shared_ptr<byte_stream::ReadObserver> observer) {
    // The metadata comes once from the open file, so a tar header built from it describes the file
    // that is read and not whatever stands at the name later.
    const auto metadata = TRY(sys::fstat(file.get(), path));
    return ArchiveFileWrapper(metadata, std::move(file), std::move(path), std::move(observer));
}

// A tar entry must carry as many bytes as its header states, so this hands out length() bytes even
// if the file changes meanwhile: growth beyond the length is left out and a shortfall is made up
// with zeros. At position 8 of length 10, a buffer of 4 bytes receives 2, and the next call
// returns 0.
sys::Result<std::size_t> ArchiveFileWrapper::read(std::span<std::byte> buf) {
    if (buf.empty() || position_ >= length()) {
        return 0;
    }
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length() - position_));
    const std::span<std::byte> piece = buf.first(k);
    // Once a read has come back short the file is not asked again. If it grew again later, real
    // bytes after the padding would mix two states of it.
    if (ended_) {
        std::fill(piece.begin(), piece.end(), std::byte{0});
    } else {
        ended_ = TRY(byte_stream::read_padded(*file_, piece, position_)) < k;
    }
    position_ += k;
    return k;
}

// Offers the rest of the file as a range, so that it can be read elsewhere than through read(). At
// position 4096 of 10000 the range starts at 4096 and holds 5904 bytes. A file already found short
// gives no range, because its remaining bytes are the zeros that read() supplies.
std::optional<byte_stream::FileData> ArchiveFileWrapper::file_data() const {
    if (ended_ || position_ >= length()) {
        return std::nullopt;
    }
    return byte_stream::FileData{file_, position_, length() - position_};
}

// What the archiving threads share. The writer's mutex keeps one entry's header and content
// together in the tar, and the info has its own mutex so that it does not wait for a long append.
// A mutex cannot be moved, so the struct lives behind a pointer and ArchiveObject stays movable.
struct ArchiveObject::Shared {
    std::mutex writer_mutex;
    std::unique_ptr<ArchiveWriter> writer;
    std::mutex info_mutex;
    ArchiveInfo info;
};

ArchiveObject::ArchiveObject(std::unique_ptr<Shared> shared, fs::path source_root, fs::path target_dir,
                             fs::path archive)
    : shared_(std::move(shared)),
      source_root_(std::move(source_root)),
      target_dir_(std::move(target_dir)),
      archive_path_(std::move(archive)) {}
// Defaulted here and not in the class, because destroying the pointer to Shared needs its full
// definition, which stands above.
ArchiveObject::ArchiveObject(ArchiveObject&&) noexcept = default;
ArchiveObject& ArchiveObject::operator=(ArchiveObject&&) noexcept = default;
ArchiveObject::~ArchiveObject() = default;

std::expected<ArchiveObject, Error> ArchiveObject::new_(const fs::path& source_root, const fs::path& target_dir,
                                                        std::string_view name, std::size_t workers) {
    fs::path archive = archive_functions::archive_path(target_dir, name);
    auto writer = TRY(ArchiveWriter::create(archive, lz4_stream::FrameSettings::Archive, workers));
    return over(source_root, target_dir, std::move(archive), std::move(writer));
}

// Makes the archive file through an open target tree instead of by path. The object keeps a plain
// pointer to that tree and finish saves the info through it, so the tree has to outlive the
// object.
std::expected<ArchiveObject, Error> ArchiveObject::new_(const fs::path& source_root, fs_utils::TargetTree& target,
                                                        std::string_view name, std::size_t workers) {
    fs::path archive = archive_functions::archive_path(target.root(), name);
    const fs::path file_name = archive.filename();
    auto fd = TRY_MAP(target.create_file(file_name, 0640),
                      [&](IoError e) { return common(common_errors::create_file_error(archive, std::move(e))); });
    auto writer = TRY(ArchiveWriter::over(byte_stream::FileSink(std::move(fd), archive),
                                          lz4_stream::FrameSettings::Archive, workers));
    auto object = TRY(over(source_root, target.root(), std::move(archive), std::move(writer)));
    object.target_ = &target;
    return object;
}

std::expected<ArchiveObject, Error> ArchiveObject::over(const fs::path& source_root, const fs::path& target_dir,
                                                        fs::path archive, std::unique_ptr<ArchiveWriter> writer) {
    auto shared = std::make_unique<Shared>();
    shared->writer = std::move(writer);
    // The backup checksum takes the archive's digest from here instead of reading it back.
    shared->writer->file_.keep_digest();
    return ArchiveObject(std::move(shared), source_root, target_dir, std::move(archive));
}

// Gives the path relative to the source root, joined with "/": below "/data/pg", the file
// "/data/pg/base/1" becomes "base/1" and the root itself becomes an empty name. Whole components
// are compared, so "/data/pgx" is not below "/data/pg" and gives the prefix error.
std::expected<std::string, Error> ArchiveObject::entry_name(const fs::path& path) const {
    const auto root = components(source_root_);
    const auto full = components(path);
    if (full.size() < root.size() || !std::equal(root.begin(), root.end(), full.begin())) {
        return std::unexpected(common(common_errors::prefix_error(path, source_root_)));
    }
    std::string name;
    for (std::size_t i = root.size(); i < full.size(); ++i) {
        if (!name.empty()) {
            name += '/';
        }
        name += full[i].native();
    }
    return name;
}

std::expected<void, Error> ArchiveObject::archive_dir(const fs::path& dir) const {
    log_debug("creating_directory_msg", {{"directory_path", path_text(dir)}});
    std::string name = TRY(entry_name(dir));
    // The source root itself has no name inside the archive, so it gets no entry and this counts
    // as success.
    if (name.empty()) {
        return {};
    }
    // stat follows links, so a link to a directory is stored as a directory entry. The lookup is
    // done before the lock is taken, to keep other threads waiting no longer than the append
    // needs.
    const auto st = TRY_MAP(sys::stat(dir), [&](IoError e) { return append_dir_error(dir, std::move(e)); });
    const tar::Header header = header_from(st, std::move(name), tar::EntryType::Directory);
    const std::lock_guard lock(shared_->writer_mutex);
    TRY_MAP(shared_->writer->tar().append_empty(header), [&](IoError e) { return append_dir_error(dir, std::move(e)); });
    return {};
}

std::expected<std::uint64_t, Error> ArchiveObject::archive_file(
    const fs::path& file, const MaybeProgressBar& progress, std::shared_ptr<byte_stream::ReadObserver> observer) const {
    log_debug("copying_file_msg", {{"file_path", path_text(file)}});
    std::string name = TRY(entry_name(file));
    // Non-blocking, so that a FIFO in the tree cannot stall the open.
    auto fd = TRY_MAP(sys::open(file, O_RDONLY | O_NONBLOCK),
                      [&](IoError e) { return common(common_errors::open_file_error(file, std::move(e))); });
    auto data = TRY_MAP(ArchiveFileWrapper::new_(std::move(fd), file, std::move(observer)),
                        [&](IoError e) { return common(common_errors::metadata_error(file, std::move(e))); });
    // Sockets, devices, FIFOs and directories are passed over without an entry. The test comes
    // after the open and uses the opened file's metadata, so a name replaced in between cannot
    // slip one through.
    if (!S_ISREG(data.metadata().st_mode)) {
        return 0;
    }
    const tar::Header header = header_from(data.metadata(), std::move(name), tar::EntryType::Regular);
    {
        // Held for the whole append, since a second header written in the middle of this file's
        // content would break the tar.
        const std::lock_guard lock(shared_->writer_mutex);
        // A file read by the compressing workers fails later, at another file's turn:
        // the error names the file that could not be read.
        TRY_MAP(shared_->writer->tar().append(header, data), [&](IoError e) {
            // A write of the archive that failed names the archive and its file
            // system: a full disk is the backup's, not the source's.
            if (e.path() == archive_path_) {
                return common(common_errors::file_system_write_error(archive_path_, std::move(e)));
            }
            return append_file_error(e.path().empty() ? file : e.path(), std::move(e));
        });
    }
    // Progress counts the size stated in the header, before compression, and moves only once the
    // append has succeeded.
    progress.inc(header.size);
    return 0;
}

// Takes the object by value, so it cannot be added to afterwards. The writer is taken out without
// its lock, which means that no archive_dir or archive_file call may still be running. The info is
// saved after the archive is synced and closed, so a failed archive gets no info from here.
std::expected<void, Error> ArchiveObject::finish(ArchiveObject object, std::uint64_t* digest) {
    TRY(finish_archive(object.archive_path_, std::move(object.shared_->writer), digest));
    ArchiveInfo info;
    {
        const std::lock_guard lock(object.shared_->info_mutex);
        info = std::move(object.shared_->info);
    }
    if (object.target_ != nullptr) {
        return ArchiveInfo::save(std::move(info), *object.target_);
    }
    return ArchiveInfo::save(std::move(info), object.target_dir_);
}

// Adds the entries in the order given and does not descend into directories: the caller lists the
// files below them too. An error returns before finish, so no info is saved for an incomplete
// archive.
std::expected<fs::path, Error> write_archive(const fs::path& source_root, std::span<const fs::path> entries,
                                             const fs::path& target_dir, std::string_view name,
                                             const MaybeProgressBar& progress) {
    auto object = TRY(ArchiveObject::new_(source_root, target_dir, name));
    for (const fs::path& entry : entries) {
        const auto st = TRY_MAP(sys::stat(entry),
                                [&](IoError e) { return common(common_errors::metadata_error(entry, std::move(e))); });
        if (S_ISDIR(st.st_mode)) {
            TRY(object.archive_dir(entry));
        } else {
            TRY(object.archive_file(entry, progress));
        }
    }
    // Copied out first, because finish takes the object over.
    fs::path archive = object.archive_path();
    TRY(ArchiveObject::finish(std::move(object)));
    return archive;
}

// For content without a file of its own to look at: the modification time is the present one, and
// the mode 0100600 marks a regular file that its owner may read and write. The entry's path is
// left for the caller to set.
tar::Header new_header_for_wal(std::uint64_t size) {
    tar::Header h;
    h.type = tar::EntryType::Regular;
    h.mode = 0100600;
    h.mtime = std::time(nullptr);
    h.size = size;
    return h;
}

namespace {

// Writes the one entry `name` of a WAL archive, the file `wal_file`, and finishes it.
std::expected<std::uint64_t, Error> compress_wal_into(std::unique_ptr<ArchiveWriter> writer, const fs::path& wal_file,
                                                      std::string_view name, const fs::path& archive) {
    auto fd = TRY_MAP(sys::open(wal_file, O_RDONLY),
                      [&](IoError e) { return common(common_errors::open_file_error(wal_file, std::move(e))); });
    auto data = TRY_MAP(ArchiveFileWrapper::new_(std::move(fd), wal_file),
                        [&](IoError e) { return common(common_errors::metadata_error(wal_file, std::move(e))); });
    // The length before compression, which is what the callers return. It is read here, before the
    // append moves through the file.
    const std::uint64_t length = data.length();
    const tar::Header header = header_from(data.metadata(), std::string(name), tar::EntryType::Regular);
    TRY_MAP(writer->tar().append(header, data), [&](IoError e) { return append_file_error(wal_file, std::move(e)); });
    TRY(finish_archive(archive, std::move(writer)));
    return length;
}

}  // namespace

std::expected<std::uint64_t, Error> compress_wal(const fs::path& wal_file, std::string_view name,
                                                 const fs::path& target_dir, std::size_t workers) {
    const fs::path archive = archive_path(target_dir, name);
    // The archive is made new (`ArchiveWriter::create`); an older one goes first.
    if (const auto standing = sys::lstat(archive); standing && !S_ISDIR(standing->st_mode)) {
        // lstat and unlink both act on the name itself, so a link standing there is removed and
        // its target is left alone. A directory is not removed.
        TRY_MAP(sys::unlink(archive),
                [&](IoError e) { return common(common_errors::remove_file(archive, std::move(e))); });
    }
    return compress_wal_into(TRY(ArchiveWriter::create(archive, lz4_stream::FrameSettings::Archive, workers)),
                             wal_file, name, archive);
}

// The archive name is used as given, relative to the target's root, without the change of
// extension that archive_path makes. No older archive is removed here either.
std::expected<std::uint64_t, Error> compress_wal(const fs::path& wal_file, std::string_view name,
                                                 fs_utils::TargetTree& target, const fs::path& archive_name,
                                                 std::size_t workers) {
    const fs::path archive = target.root() / archive_name;
    auto fd = TRY_MAP(target.create_file(archive_name, 0640),
                      [&](IoError e) { return common(common_errors::create_file_error(archive, std::move(e))); });
    return compress_wal_into(TRY(ArchiveWriter::over(byte_stream::FileSink(std::move(fd), archive),
                                                     lz4_stream::FrameSettings::Archive, workers)),
                             wal_file, name, archive);
}

// Adds up the sizes stated in the headers, which is the size once unpacked: entries of 8192, 0 and
// 100 bytes give 8292. The archive is decoded to its end to find the headers. An entry with an
// unreadable size is an error, since leaving it out would report too small a backup.
std::expected<std::uint64_t, Error> backup_size_from_archive(const fs::path& archive) {
    auto reading = TRY(open_archive(archive));
    std::uint64_t total = 0;
    for (;;) {
        auto entry = TRY_MAP(reading->reader->next(), unexpected_io);
        if (!entry) {
            return total;
        }
        if (!entry->size) {
            return std::unexpected(
                archive_header_size_error(path_text(archive), IoError::other("unreadable size field")));
        }
        total += *entry->size;
    }
}

// Unpacks the first entry that matches and stops there, so a later entry of the same name is not
// looked at and the rest of the archive is not read.
std::expected<void, Error> unpack_specified_file(const fs::path& archive, const fs::path& file_path,
                                                 const fs::path& destination) {
    auto reading = TRY(open_archive(archive));
    const std::string label = path_text(archive);
    const std::string wanted = entry_path::comparable(file_path.native());
    for (;;) {
        // A damaged archive is an error here: reading it as if it ended would report
        // a file that is there as missing.
        auto entry = TRY_MAP(reading->reader->next(), unexpected_io);
        if (!entry) {
            return std::unexpected(file_not_found_in_archive(label, file_path));
        }
        // Both names went through the same normalisation before the comparison, so the caller's
        // spelling need not match the archive's byte for byte.
        if (entry->path.empty() || entry_path::comparable(entry->path) != wanted) {
            continue;
        }
        const auto relative = entry_path::clean(entry->path);
        if (!relative || relative->empty()) {
            return {};
        }
        const auto failed = [&](IoError e) { return unpacking_failed(label, destination, std::move(e)); };
        // The destination is opened only after a match, so a file that is not in the archive
        // leaves it untouched.
        auto extractor = TRY_MAP(extract::Extractor::open(destination, {}), failed);
        TRY_MAP(extractor.extract(*entry, *relative, *reading->reader), failed);
        return {};
    }
}

// The overload with an error code does not throw. It fails when the directory named by the
// environment does not exist, for example, and then "/tmp" is used.
fs::path temporary_base() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

// Compares the free space with the largest single file and not with the sum: files of 10, 300 and
// 40 MB ask for 300 MB, not 350. This suits a caller that holds one unpacked file at a time. The
// whole archive is read to find that size.
std::expected<void, Error> check_temporary_space(const ArchivedBackupFile& archive) {
    const std::string label = path_text(archive.as_path());
    auto reading = TRY(open_archive(archive));
    std::uint64_t largest = 0;
    for (;;) {
        auto next = TRY_MAP(reading->reader->next(), unexpected_io);
        if (!next) {
            break;
        }
        if (next->is_regular() && next->size) {
            largest = std::max(largest, *next->size);
        }
    }
    const fs::path base = temporary_base();
    struct ::statvfs room {};
    if (::statvfs(base.c_str(), &room) != 0) {
        return std::unexpected(unpacking_failed(label, base, IoError::from_errno(base)));
    }
    // Blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes are
    // 4096000 bytes. Widening the first factor keeps the product in 64 bits. Space exactly equal
    // to the largest file is enough.
    const auto available = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    if (available < largest) {
        return std::unexpected(not_enough_temporary_space(base, label, available, largest));
    }
    return {};
}

// Without create the helper holds no path and its destructor does nothing. Otherwise it owns a new
// directory under temporary_base and removes it with its content at the end of its life.
std::expected<TemporaryHelper, Error> TemporaryHelper::new_(bool create) {
    if (!create) {
        return TemporaryHelper(std::nullopt);
    }
    // The name is told to the supervising process before the directory is made, and
    // which directory it is once made: a stop at any moment leaves nothing behind, and
    // the taking back removes no directory but the one made here.
    static constexpr std::string_view k_letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        std::string name = "dorvane-unpack-";
        for (int i = 0; i < 10; ++i) {
            name.push_back(k_letters[random() % k_letters.size()]);
        }
        const fs::path path = temporary_base() / name;
        leftovers::note_staging(path);
        // mkdir fails if anything stands at the name, even a dangling link, so a success means
        // that this call made the directory. Mode 0700 keeps other users out of the unpacked data.
        auto made = sys::mkdir(path, 0700);
        if (made) {
            if (const auto identity = leftovers::directory_identity(path)) {
                leftovers::staging_made(path, *identity);
            }
            return TemporaryHelper(path);
        }
        // The name was noted before the attempt, so a failed attempt has to take the note back:
        // what stands there belongs to someone else.
        leftovers::staging_removed(path);
        // Only a name already in use is worth another try. Attempts are counted from 0, so the
        // 101st failure is returned; another error, such as a missing parent, ends the loop at
        // once.
        if (made.error().code() != EEXIST || attempt == 100) {
            return std::unexpected(common(common_errors::create_temp_dir_error(std::move(made).error())));
        }
    }
}

TemporaryHelper::~TemporaryHelper() {
    if (path_) {
        // What was staged may hold directories made read-only: they are opened up as
        // a target's are when it is taken back.
        (void)files::remove_tree(files::local_host(), *path_, false);
        leftovers::staging_removed(*path_);
    }
}

namespace {

// A local tree as a sink: one extractor, or the parallel one over the same tree.
class TreeSink final : public EntrySink {
public:
    // One of the two extractors has to be set: extract falls back to the single one without
    // testing it. tree_sink, which builds these objects, sees to that.
    TreeSink(std::optional<extract::Extractor> single, std::unique_ptr<extract::ParallelExtractor> parallel,
             std::string label, fs::path root, bool stream)
        : single_(std::move(single)),
          parallel_(std::move(parallel)),
          label_(std::move(label)),
          root_(std::move(root)),
          stream_(stream) {}

    std::expected<void, Error> extract(const tar::Entry& entry, const fs::path& relative,
                                       tar::TarReader& reader) override {
        auto done = parallel_ ? parallel_->extract(entry, relative, reader) : single_->extract(entry, relative, reader);
        if (!done) {
            return std::unexpected(failed(std::move(done).error()));
        }
        return {};
    }

    // The parallel extractor may still have an error to report after the last entry, so a restore
    // counts as complete only once this has succeeded. The single extractor does its work inside
    // extract and has nothing left to do.
    std::expected<void, Error> finish() override {
        if (parallel_) {
            if (auto done = parallel_->finish(); !done) {
                return std::unexpected(failed(std::move(done).error()));
            }
        }
        return {};
    }

private:
    // A stream is written, not unpacked from an archive: the message says which.
    [[nodiscard]] Error failed(IoError e) const {
        return stream_ ? stream_unpacking_failed(root_, std::move(e)) : unpacking_failed(label_, root_, std::move(e));
    }

    std::optional<extract::Extractor> single_;
    std::unique_ptr<extract::ParallelExtractor> parallel_;
    std::string label_;
    fs::path root_;
    bool stream_;
};

// The tree of the local directory `target`, made with its missing parents where it is
// missing.
std::expected<std::unique_ptr<fs_utils::TargetTree>, Error> made_tree(const fs::path& target,
                                                                    const AllowedLinks& allowed_links) {
    // The links are brought to the same cleaned form as entry paths, so that the two can be
    // compared. One that climbs out of the target or names the target itself is dropped.
    std::set<fs::path> allowed;
    for (const auto& link : allowed_links) {
        if (auto clean = entry_path::clean(link.native()); clean && !clean->empty()) {
            allowed.insert(*clean);
        }
    }
    auto made = fs_utils::TargetTree::open_made(target, 0777, std::move(allowed));
    if (!made) {
        return std::unexpected(common(common_errors::make_dir_error(target, std::move(made).error())));
    }
    return std::move(*made);
}

}  // namespace

// Chooses how the tree is written. With several workers and no hook the parallel extractor takes
// it; a hook forces the single one, whatever the worker count. The direct setting reaches only the
// single extractor. Without an archive name the sink words its errors as those of a stream.
std::expected<std::unique_ptr<EntrySink>, Error> tree_sink(std::unique_ptr<fs_utils::TargetTree> tree,
                                                           const std::optional<fs::path>& archive, std::size_t workers,
                                                           const extract::WrittenFileHook& written,
                                                           sys::WriteBehind::Direct direct) {
    const std::string label = archive_label(archive ? &*archive : nullptr);
    // Copied before the tree is moved into an extractor, because error messages name the root
    // later.
    fs::path root = tree->root();
    if (workers > 1 && !written) {
        auto parallel = extract::ParallelExtractor::over(std::move(tree), workers);
        return std::make_unique<TreeSink>(std::nullopt, std::move(parallel), label, std::move(root), !archive);
    }
    return std::make_unique<TreeSink>(extract::Extractor::over(std::move(tree), written, direct), nullptr, label,
                                      std::move(root), !archive);
}

// The loop behind the unpacking of archives and streams: reads the entries in order, leaves out
// those a restored server must not have, and passes the others to the sink. It returns the sum of
// the accepted entries' sizes. A skipped entry counts neither towards that sum nor towards
// progress.
std::expected<std::uint64_t, Error> unarchive_entries(tar::TarReader& reader, const std::optional<fs::path>& archive,
                                                      const MaybeProgressBar& progress, const OpenSink& open_sink,
                                                      const AfterEntry& after) {
    const std::string label = archive_label(archive ? &*archive : nullptr);
    std::unique_ptr<EntrySink> sink;
    std::uint64_t total = 0;
    for (;;) {
        auto next = TRY_MAP(reader.next(), unexpected_io);
        if (!next) {
            // The sink is finished only at a proper end of the archive. An error in the loop
            // returns without it.
            if (sink) {
                TRY(sink->finish());
            }
            return total;
        }
        tar::Entry& entry = *next;
        if (entry.path.empty()) {
            return std::unexpected(path_from_tar_header(label, IoError::other("an entry has an empty path")));
        }
        const auto relative = entry_path::clean(entry.path);
        if (!relative) {
            continue;  // it would climb out of the target
        }
        // Applies to links alone: "pg_tblspc/16384" stored as a link is left out, while a
        // directory or file of that name goes on to the checks below.
        if (entry.is_symlink() && entry_path::has_component_starting_with(*relative, "pg_tblspc")) {
            continue;  // tablespace links are made by the restore itself
        }
        if (fs_utils::is_pid_file(*relative)) {
            continue;  // a copy with the server's process-id file would not start
        }
        if (fs_utils::should_skip_subdirectory(*relative, true)) {
            // Older backups hold "pg_replslot/<slot>/" without its state file: a copy
            // with it would not start.
            continue;
        }
        // Tested after the filters, so an unreadable size in an entry that is left out anyway does
        // not stop the restore.
        if (!entry.size) {
            return std::unexpected(archive_header_size_error(label, IoError::other("unreadable size field")));
        }
        progress.inc(*entry.size);
        total += *entry.size;
        // Opened at the first accepted entry and kept for the rest. An archive without one leaves
        // the target unmade and returns 0.
        if (!sink) {
            sink = TRY(open_sink());
        }
        // An empty path is the target directory itself, as from an entry "./". Opening the sink
        // has already provided it, so there is nothing to extract, but the hook below still runs.
        if (!relative->empty()) {
            TRY(sink->extract(entry, *relative, reader));
        }
        if (after) {
            TRY(after(*relative));
        }
    }
}

std::expected<std::uint64_t, Error> unarchive_files(const ArchivedBackupFile& archive, const MaybeProgressBar& progress,
                                                    const OpenSink& open_sink, const AfterEntry& after,
                                                    std::size_t workers) {
    // Opened before the pool is set up, so an archive that cannot be read fails without starting
    // threads.
    auto reading = TRY(open_archive(archive));
    if (workers <= 1) {
        return unarchive_entries(*reading->reader, archive.as_path(), progress, open_sink, after);
    }
    // The writers, and the calling thread besides them, which reads the archive.
    return fs_utils::run_in_pool(workers + 1, [&] {
        return unarchive_entries(*reading->reader, archive.as_path(), progress, open_sink, after);
    });
}

// Unpacks into a local directory, which is made only when the first entry is accepted.
std::expected<std::uint64_t, Error> unarchive_files(const ArchivedBackupFile& archive, const fs::path& target,
                                                    const MaybeProgressBar& progress, const AfterEntry& after,
                                                    const AllowedLinks& allowed_links, std::size_t workers) {
    // An entry seen as soon as it is written is written by the reading thread.
    const std::size_t writers = after ? 1 : workers;
    const std::optional<fs::path> name = archive.as_path();
    // Captures by reference, which holds because the sink is opened while the call below is still
    // running.
    const OpenSink open_sink = [&]() -> std::expected<std::unique_ptr<EntrySink>, Error> {
        return tree_sink(TRY(made_tree(target, allowed_links)), name, writers);
    };
    return unarchive_files(archive, progress, open_sink, after, writers);
}

// Unpacks a tar stream that has no archive file. One writer is used, so the hook for written files
// sees them in stream order.
std::expected<std::uint64_t, Error> unarchive_inner(tar::TarReader& reader, const fs::path& target,
                                                    const MaybeProgressBar& progress,
                                                    const AllowedLinks& allowed_links,
                                                    const extract::WrittenFileHook& written) {
    const OpenSink open_sink = [&]() -> std::expected<std::unique_ptr<EntrySink>, Error> {
        // A stream is a backup being made, not read again soon: its large files go
        // past the page cache.
        return tree_sink(TRY(made_tree(target, allowed_links)), std::nullopt, 1, written, sys::WriteBehind::Direct::Try);
    };
    return unarchive_entries(reader, std::nullopt, progress, open_sink);
}

std::expected<std::uint64_t, Error> unarchive_into(tar::TarReader& reader, std::unique_ptr<fs_utils::TargetTree> tree,
                                                   const MaybeProgressBar& progress,
                                                   const extract::WrittenFileHook& written) {
    const OpenSink open_sink = [&]() -> std::expected<std::unique_ptr<EntrySink>, Error> {
        // Moves the tree out of the enclosing call, so this may run just once. unarchive_entries
        // keeps to that by holding on to the sink it gets; if no entry is accepted, the tree is
        // released unused when the call returns.
        return tree_sink(std::move(tree), std::nullopt, 1, written, sys::WriteBehind::Direct::Try);
    };
    return unarchive_entries(reader, std::nullopt, progress, open_sink);
}

}  // namespace dorvane::files::archive_file::archive_functions
