/*
 * Cuts a stream of WAL bytes into segments and keeps them either as plain files or as entries of
 * one compressed tar archive. `WalSegments` tracks the position and drives a store through
 * `begin`, one or more `write` calls and `complete` for each full segment, then a single `finish`
 * that also closes a segment left partly filled. `PlainSegments` syncs each segment as it
 * completes, while `ArchivedSegments` appends to the archive, which is ended in `finish`. Both
 * rely on the bytes of a segment arriving in order and without gaps, which `take` enforces.
 */
#include "remote/replication_stream/wal_segments.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "errors/try.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "sys/at.hpp"

namespace dorvane::remote::replication_stream {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
using ::errors::IoError;
using ::errors::share;

namespace {

Error common(common_errors::Error e) { return backup::common_error(std::move(e)); }

constexpr mode_t k_wal_mode = 0600;

}  // namespace

// The timeline is written as at least eight upper-case hex digits: timeline 10 gives
// "0000000A.history".
std::string history_file_name(std::uint64_t timeline) { return fmt::format("{:08X}.history", timeline); }

WalSegments::WalSegments(std::unique_ptr<SegmentStore> store, std::uint64_t timeline, WalSegSize seg_size)
    : store_(std::move(store)), timeline_(timeline), seg_size_(seg_size) {}

// Inside an open segment this is the position just after its last byte, otherwise the end of the
// last one closed. Zero means that no WAL has been written yet, and `take` and `stop_test` depend
// on that reading.
std::uint64_t WalSegments::written_end() const { return current_base_ ? *current_base_ + offset_ : completed_end_; }

// Splits the piece at segment boundaries. With 16 MiB segments, 0x3000 bytes at 0x1FFF000 put
// 0x1000 bytes at the end of segment 0x1000000, completing it, and the other 0x2000 at the start
// of segment 0x2000000. A `stop` of zero means that no end is known yet.
std::expected<WalSegments::Progress, Error> WalSegments::take(std::uint64_t start, std::span<const std::byte> data,
                                                              std::uint64_t stop) {
    const std::uint64_t seg = seg_size_.bytes();
    while (!data.empty()) {
        // Tested before each part, so no new segment is begun once the stop is reached and the
        // rest of the piece is dropped. A part is not cut at the stop itself: bytes after it in
        // the same segment are still written.
        if (stop != 0 && written_end() != 0 && written_end() >= stop) {
            return Progress::Finished;
        }
        const std::uint64_t base = segment_base(start);
        const std::uint64_t offset = start - base;
        const bool first = !current_base_ && completed_end_ == 0;
        // The very first byte must open a segment, since a store cannot begin one in the middle.
        // After that each piece must start exactly at the written end, so both a gap and an
        // overlap are errors.
        if (first ? offset != 0 : start != written_end()) {
            return std::unexpected(backup::incomplete_stream(fmt::format(
                "WAL data at {} does not continue the WAL written so far (up to {})",
                nxdx::pure::page::Lsn::from_u64(start).to_string(),
                nxdx::pure::page::Lsn::from_u64(written_end()).to_string())));
        }
        if (!current_base_) {
            TRY(store_->begin(::nxdx::pure::wal::wal_file_name(timeline_, base, seg_size_)));
            // Set only after the store has begun the segment, so a failed `begin` leaves none
            // marked as open.
            current_base_ = base;
            offset_ = 0;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), seg - offset));
        TRY(store_->write(offset, data.first(n)));
        offset_ += n;
        start += n;
        data = data.subspan(n);
        if (offset_ == seg) {
            TRY(store_->complete());
            kept_ += seg;
            // Taken over before the base is reset, so that `written_end` stays at the same
            // position when the segment closes.
            completed_end_ = base + seg;
            // A store that does not sync each segment leaves the flushed end where it was until
            // `finish`, so WAL that may still be lost is not counted as flushed.
            if (store_->syncs_each_segment()) {
                flushed_end_ = completed_end_;
            }
            current_base_.reset();
            offset_ = 0;
        }
    }
    if (stop != 0 && written_end() >= stop) {
        return Progress::Finished;
    }
    return Progress::Continue;
}

// Makes the stop test without new data, for a stop that becomes known after WAL beyond it was
// already taken.
std::expected<WalSegments::Progress, Error> WalSegments::stop_test(std::uint64_t stop) {
    if (stop == 0 || written_end() == 0 || written_end() < stop) {
        return Progress::Continue;
    }
    // A segment begun beyond the one that holds the last byte before the stop holds
    // nothing the backup needs.
    if (current_base_ && *current_base_ > segment_base(stop - 1)) {
        // With 16 MiB segments and a stop of 0x2000000, the last needed byte is 0x1FFFFFF in
        // segment 0x1000000, so an open segment at 0x2000000 is surplus. A store that answers
        // false has kept it, and it stays open for `finish` to close.
        if (TRY(store_->drop())) {
            current_base_.reset();
            offset_ = 0;
        }
    }
    return Progress::Finished;
}

std::expected<std::uint64_t, Error> WalSegments::finish() {
    if (current_base_) {
        TRY(store_->finish(offset_));
        // The store keeps a partial segment at full size, so it counts whole here, while the end
        // below covers only the WAL received. With 0x2000 bytes in segment 0x2000000, the end
        // becomes 0x2002000.
        kept_ += seg_size_.bytes();
        completed_end_ = *current_base_ + offset_;
        current_base_.reset();
        offset_ = 0;
    } else {
        // The store has to be finished even with no segment open: its directory, and for an
        // archive its ending, are still outstanding.
        TRY(store_->finish(std::nullopt));
    }
    flushed_end_ = completed_end_;
    return kept_;
}

// `wal_dir_` is built from the members because the parameters have been moved from by then, so
// `tree_` and `dir_` must be declared before it.
PlainSegments::PlainSegments(std::shared_ptr<fs_utils::TargetTree> tree, fs::path dir, WalSegSize seg_size)
    : tree_(std::move(tree)), dir_(std::move(dir)), wal_dir_(tree_->root() / dir_), seg_size_(seg_size) {}

PlainSegments::~PlainSegments() = default;

std::expected<fs_utils::TargetTree::Dir, Error> PlainSegments::directory() const {
    return TRY_MAP(tree_->directory(dir_),
                   [&](IoError e) { return common(common_errors::make_dir_error(wal_dir_, std::move(e))); });
}

std::expected<void, Error> PlainSegments::write_history(const std::string& name, std::span<const std::byte> content) {
    const fs::path path = wal_dir_ / name;
    // A new file, made through the tree: never truncated or written through.
    auto fd = TRY_MAP(tree_->create_file(dir_ / name, k_wal_mode),
                      [&](IoError e) { return common(common_errors::create_file_error(path, std::move(e))); });
    const auto write_failed = [&](IoError e) { return common(common_errors::write_file_error(path, std::move(e))); };
    TRY_MAP(sys::write_all(fd.get(), content, path), write_failed);
    const auto flush_failed = [&](IoError e) { return common(common_errors::flush_error(path, std::move(e))); };
    // Syncs the content only. The file's entry in the directory becomes durable with the next
    // directory sync, in `sync_current` or `finish`.
    TRY_MAP(sys::fsync(fd.get(), path), flush_failed);
    TRY_MAP(sys::close(std::move(fd), path), flush_failed);
    return {};
}

// Prepares the segment under the name "wal", which is free again because the previous one was
// renamed at its first write or removed by `drop`. `file_` is set only once the file has been
// filled to its full size.
std::expected<void, Error> PlainSegments::begin(const std::string& name) {
    const fs::path temporary = wal_dir_ / "wal";
    auto fd = TRY_MAP(tree_->create_file(dir_ / "wal", k_wal_mode),
                      [&](IoError e) { return common(common_errors::create_file_error(temporary, std::move(e))); });
    TRY_MAP(files::wal_file::WalFile::fill_empty(fd.get(), temporary, seg_size_), common);
    file_.emplace(std::move(fd));
    final_name_ = name;
    final_path_ = wal_dir_ / name;
    renamed_ = false;
    return {};
}

std::expected<void, Error> PlainSegments::write(std::uint64_t offset, std::span<const std::byte> data) {
    const fs::path temporary = wal_dir_ / "wal";
    TRY_MAP(sys::pwrite_all(file_->get(), data, offset, temporary),
            [&](IoError e) { return common(common_errors::write_file_error(temporary, std::move(e))); });
    if (!renamed_) {
        // Only a segment holding WAL carries a segment's name.
        const auto opened = TRY(directory());
        const int dir = opened.get();
        // The open descriptor follows the file through the rename, so later writes go on through
        // `file_`. The flag is set only on success, because `drop` uses it to pick the name to
        // remove.
        TRY_MAP(sys::renameat(dir, "wal", dir, final_name_, final_path_), [&](IoError e) {
            return common(common_errors::wal_rename_error(temporary, final_path_, std::move(e)));
        });
        renamed_ = true;
    }
    return {};
}

// The order matters: the content is synced and the file closed before the directory sync makes its
// new name durable.
std::expected<void, Error> PlainSegments::sync_current() {
    const auto flush_failed = [&](IoError e) { return common(common_errors::flush_error(final_path_, std::move(e))); };
    TRY_MAP(sys::fsync(file_->get(), final_path_), flush_failed);
    sys::Fd fd = std::move(*file_);
    // A moved-from optional still counts as filled, so it is emptied here. Otherwise `finish`
    // would take the closed segment for an open one.
    file_.reset();
    TRY_MAP(sys::close(std::move(fd), final_path_), flush_failed);
    const auto opened = TRY(directory());
    const int dir = opened.get();
    TRY_MAP(sys::fsync(dir, wal_dir_), [&](IoError e) { return common(common_errors::flush_error(wal_dir_, std::move(e))); });
    return {};
}

std::expected<void, Error> PlainSegments::complete() { return sync_current(); }

std::expected<bool, Error> PlainSegments::drop() {
    file_.reset();
    // A segment that received no data is still called "wal". The removal is not synced here; the
    // directory sync in `finish` covers it.
    const fs::path name = renamed_ ? final_name_ : fs::path("wal");
    TRY_MAP(tree_->remove_file(dir_ / name),
            [&](IoError e) { return common(common_errors::remove_file(wal_dir_ / name, std::move(e))); });
    return true;
}

std::expected<void, Error> PlainSegments::finish(std::optional<std::uint64_t> /*offset*/) {
    // A segment file is zero-filled from its creation: it is padded already.
    if (file_) {
        return sync_current();
    }
    // With no segment open, the directory is still synced for history files and removals since the
    // last sync.
    const auto opened = TRY(directory());
    const int dir = opened.get();
    TRY_MAP(sys::fsync(dir, wal_dir_), [&](IoError e) { return common(common_errors::flush_error(wal_dir_, std::move(e))); });
    return {};
}

ArchivedSegments::ArchivedSegments(std::shared_ptr<fs_utils::TargetTree> tree, fs::path dir, fs::path path,
                                   WalSegSize seg_size, std::unique_ptr<archive_functions::ArchiveWriter> writer)
    : tree_(std::move(tree)),
      dir_(std::move(dir)),
      path_(std::move(path)),
      seg_size_(seg_size),
      writer_(std::move(writer)) {}

std::expected<std::unique_ptr<ArchivedSegments>, Error> ArchivedSegments::create(
    std::shared_ptr<fs_utils::TargetTree> tree, const fs::path& dir, WalSegSize seg_size, std::size_t workers) {
    fs::path path = tree->root() / dir / "pg_wal.tar.lz4";
    auto fd = TRY_MAP(tree->create_file(dir / "pg_wal.tar.lz4", k_wal_mode),
                      [&](IoError e) { return common(common_errors::create_file_error(path, std::move(e))); });
    // Works on the descriptor while it is still held here, as the next step moves it into the
    // sink.
    TRY_MAP(sys::fchmod(fd.get(), k_wal_mode, path),
            [&](IoError e) { return common(common_errors::permission_set_error(path, std::move(e))); });
    auto writer = TRY_MAP(archive_functions::ArchiveWriter::over(files::archive_file::byte_stream::FileSink(std::move(fd), path),
                                                                 files::archive_file::lz4_stream::FrameSettings::Archive,
                                                                 workers, archive_functions::ArchiveWriter::Writes::Direct),
                          [](archive_functions::Error e) { return backup::compress_error(share(std::move(e))); });
    return std::unique_ptr<ArchivedSegments>(
        new ArchivedSegments(std::move(tree), dir, std::move(path), seg_size, std::move(writer)));
}

// Adds the history file as one complete entry. Tar entries cannot nest, so this must not be called
// between `begin` and `complete`.
std::expected<void, Error> ArchivedSegments::write_history(const std::string& name,
                                                           std::span<const std::byte> content) {
    auto header = files::wal_file::new_header_for_wal(content.size());
    header.path = name;
    files::archive_file::byte_stream::SpanSource data(content);
    TRY_MAP(writer_->tar().append(header, data), [&](IoError e) {
        return backup::compress_backup_error(compress_backup::append_timeline_file_error(path_, std::move(e)));
    });
    return {};
}

std::expected<void, Error> ArchivedSegments::begin(const std::string& name) {
    // A tar header precedes its data and states the size, so the full segment size is promised
    // before any WAL is known. `finish` has to make up whatever is missing.
    auto header = files::wal_file::new_header_for_wal(seg_size_.bytes());
    header.path = name;
    TRY_MAP(writer_->tar().begin_entry(header), [&](IoError e) {
        return backup::compress_backup_error(compress_backup::append_wal_file_error(path_, std::move(e)));
    });
    return {};
}

// The offset is ignored because an archive only grows at its end; the bytes land correctly since
// `WalSegments` sends them in order from the segment's start.
std::expected<void, Error> ArchivedSegments::write(std::uint64_t /*offset*/, std::span<const std::byte> data) {
    TRY_MAP(writer_->tar().write_data(data), [&](IoError e) {
        return backup::compress_backup_error(compress_backup::append_wal_file_error(path_, std::move(e)));
    });
    return {};
}

std::expected<void, Error> ArchivedSegments::complete() {
    TRY_MAP(writer_->tar().end_entry(), [&](IoError e) {
        return backup::compress_backup_error(compress_backup::append_wal_file_error(path_, std::move(e)));
    });
    return {};
}

std::expected<void, Error> ArchivedSegments::finish(std::optional<std::uint64_t> offset) {
    if (offset) {
        static constexpr std::array<std::byte, 64 * 1024> zeros{};
        // With 16 MiB segments and an offset of 0x2000, 0xFFE000 bytes are missing: 255 full
        // blocks of zeros and a last one of 57344 bytes.
        std::uint64_t left = seg_size_.bytes() - *offset;
        while (left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            TRY(write(0, std::span(zeros).first(n)));
            left -= n;
        }
        TRY(complete());
    }
    // Gives up the writer, so no entry can be added afterwards. It has to follow the padding,
    // which still writes through it.
    TRY_MAP(archive_functions::finish_archive(path_, std::move(writer_)),
            [](archive_functions::Error e) { return backup::compress_error(share(std::move(e))); });
    const fs::path wal_dir = path_.parent_path();
    const auto flush_failed = [&](IoError e) { return common(common_errors::flush_error(wal_dir, std::move(e))); };
    const auto dir = TRY_MAP(tree_->directory(dir_), flush_failed);
    // Makes the archive's name in the directory durable, without which a crash could lose the file
    // although its content was written.
    TRY_MAP(sys::fsync(dir.get(), wal_dir), flush_failed);
    return {};
}

}  // namespace dorvane::remote::replication_stream
