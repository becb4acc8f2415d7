// Where the WAL of a streaming backup or replica goes, segment by segment.
//
// `WalSegments` follows the WAL data messages of one timeline and cuts them into
// segments; a `SegmentStore` keeps them: `PlainSegments` as segment files in a WAL
// directory, `ArchivedSegments` as entries of one tar-in-LZ4 archive.
//
// Rules kept for every store:
// - The WAL must arrive in order without gaps or overlaps, and the first message
//   must begin a segment; anything else is an error, never a segment with a hole.
// - Once the stop position is known and the WAL written reaches it, writing ends at
//   once, so an idle server or a standby that does not start the next segment never
//   holds the backup up. The segment holding the stop is kept under its final name,
//   padded with zeros to its full size.
// - A segment begun beyond the stop position's segment before the stop was known is
//   deleted again when the store can (segment files), and padded otherwise.
// - Each completed segment is synced to disk as it completes; `finish` syncs the
//   last one and the directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "files/archive_file/archive_functions.hpp"
#include "files/wal_file/wal_file.hpp"
#include "fs_utils/target_tree.hpp"
#include "nxdx/pure/page.hpp"
#include "remote/backup/error.hpp"
#include "sys/sys.hpp"

namespace dorvane::remote::replication_stream {

using backup::Error;
using files::wal_file::WalSegSize;

class SegmentStore {
public:
    virtual ~SegmentStore() = default;
    // The timeline history file, under its own name.
    [[nodiscard]] virtual std::expected<void, Error> write_history(const std::string& name,
                                                                   std::span<const std::byte> content) = 0;
    // A new segment named `name` begins; its first bytes follow.
    [[nodiscard]] virtual std::expected<void, Error> begin(const std::string& name) = 0;
    // Bytes of the current segment at `offset`, in order.
    [[nodiscard]] virtual std::expected<void, Error> write(std::uint64_t offset, std::span<const std::byte> data) = 0;
    // The current segment holds all its bytes: it is made durable when the store
    // syncs segment by segment.
    [[nodiscard]] virtual std::expected<void, Error> complete() = 0;
    // Whether `complete` leaves the segment on disk; otherwise only `finish` does.
    [[nodiscard]] virtual bool syncs_each_segment() const { return true; }
    // Removes the current, incomplete segment; false when the store cannot.
    [[nodiscard]] virtual std::expected<bool, Error> drop() = 0;
    // Pads the current segment, when there is an incomplete one, from `offset` to its
    // end, and makes everything durable.
    [[nodiscard]] virtual std::expected<void, Error> finish(std::optional<std::uint64_t> offset) = 0;
};

class WalSegments {
public:
    WalSegments(std::unique_ptr<SegmentStore> store, std::uint64_t timeline, WalSegSize seg_size);

    enum class Progress { Continue, Finished };

    // One WAL data message starting at `start`. `stop` is the stop position, 0 while
    // unknown. Finished when the WAL written has reached it; the rest of the message
    // is then not written.
    [[nodiscard]] std::expected<Progress, Error> take(std::uint64_t start, std::span<const std::byte> data,
                                                      std::uint64_t stop);
    // Whether the WAL written has reached a known stop position; drops a segment
    // wholly beyond the stop's segment that is not complete.
    [[nodiscard]] std::expected<Progress, Error> stop_test(std::uint64_t stop);
    // Makes the kept WAL durable and returns its bytes (whole segments).
    [[nodiscard]] std::expected<std::uint64_t, Error> finish();

    // The end of the WAL written, and of the WAL synced to disk (what the server may
    // be told is safe); 0 while none.
    [[nodiscard]] std::uint64_t written_end() const;
    [[nodiscard]] std::uint64_t flushed_end() const { return flushed_end_; }
    [[nodiscard]] SegmentStore& store() { return *store_; }
    [[nodiscard]] std::uint64_t timeline() const { return timeline_; }

private:
    [[nodiscard]] std::uint64_t segment_base(std::uint64_t position) const {
        return position - position % seg_size_.bytes();
    }

    std::unique_ptr<SegmentStore> store_;
    std::uint64_t timeline_;
    WalSegSize seg_size_;
    std::optional<std::uint64_t> current_base_;  // the segment being written
    std::uint64_t offset_ = 0;                    // its bytes written
    std::uint64_t kept_ = 0;                      // bytes of the segments kept, whole
    std::uint64_t completed_end_ = 0;             // the end of the last complete segment
    std::uint64_t flushed_end_ = 0;
};

// Segment files in a WAL directory, mode 0600, created at full size and filled with
// zeros; a segment is written under the temporary name "wal" until its first bytes
// are in and renamed to its final name then.
class PlainSegments final : public SegmentStore {
public:
    // The segments go to the directory `dir` below `tree`'s root.
    PlainSegments(std::shared_ptr<fs_utils::TargetTree> tree, std::filesystem::path dir, WalSegSize seg_size);
    ~PlainSegments() override;

    [[nodiscard]] std::expected<void, Error> write_history(const std::string& name,
                                                           std::span<const std::byte> content) override;
    [[nodiscard]] std::expected<void, Error> begin(const std::string& name) override;
    [[nodiscard]] std::expected<void, Error> write(std::uint64_t offset, std::span<const std::byte> data) override;
    [[nodiscard]] std::expected<void, Error> complete() override;
    [[nodiscard]] std::expected<bool, Error> drop() override;
    [[nodiscard]] std::expected<void, Error> finish(std::optional<std::uint64_t> offset) override;

private:
    [[nodiscard]] std::expected<void, Error> sync_current();
    [[nodiscard]] std::expected<fs_utils::TargetTree::Dir, Error> directory() const;

    std::shared_ptr<fs_utils::TargetTree> tree_;
    std::filesystem::path dir_;      // below the tree's root
    std::filesystem::path wal_dir_;  // as messages name it
    WalSegSize seg_size_;
    std::optional<sys::Fd> file_;
    std::filesystem::path final_name_;
    std::filesystem::path final_path_;
    bool renamed_ = false;
};

// One archive "pg_wal.tar.lz4" (mode 0600) in the WAL directory: the history file
// and each segment as an entry, written as the bytes arrive, the blocks compressed by
// the block workers (the archive is the same whatever their number).
class ArchivedSegments final : public SegmentStore {
public:
    // The archive is made new in the directory `dir` below `tree`'s root.
    [[nodiscard]] static std::expected<std::unique_ptr<ArchivedSegments>, Error> create(
        std::shared_ptr<fs_utils::TargetTree> tree, const std::filesystem::path& dir, WalSegSize seg_size,
        std::size_t workers = 1);

    [[nodiscard]] std::expected<void, Error> write_history(const std::string& name,
                                                           std::span<const std::byte> content) override;
    [[nodiscard]] std::expected<void, Error> begin(const std::string& name) override;
    [[nodiscard]] std::expected<void, Error> write(std::uint64_t offset, std::span<const std::byte> data) override;
    [[nodiscard]] std::expected<void, Error> complete() override;
    [[nodiscard]] std::expected<bool, Error> drop() override { return false; }
    [[nodiscard]] std::expected<void, Error> finish(std::optional<std::uint64_t> offset) override;
    [[nodiscard]] bool syncs_each_segment() const override { return false; }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    ArchivedSegments(std::shared_ptr<fs_utils::TargetTree> tree, std::filesystem::path dir,
                     std::filesystem::path path, WalSegSize seg_size,
                     std::unique_ptr<files::archive_file::archive_functions::ArchiveWriter> writer);

    std::shared_ptr<fs_utils::TargetTree> tree_;
    std::filesystem::path dir_;
    std::filesystem::path path_;
    WalSegSize seg_size_;
    std::unique_ptr<files::archive_file::archive_functions::ArchiveWriter> writer_;
};

// The name of a timeline's history file: "00000002.history".
[[nodiscard]] std::string history_file_name(std::uint64_t timeline);

}  // namespace dorvane::remote::replication_stream
