// Placing tar entries inside a directory on several workers, while the archive is
// read once, front to back, by the calling thread.
//
// The calling thread reads each regular file's data out of the tar reader into
// buffers of at most `k_part` bytes and hands them to the workers, which make the
// file through the same `fs_utils::TargetTree` door as `Extractor` (every rule of
// extract.hpp holds) and write it; a large file is made by the calling thread and
// its parts are written at their offsets, one at a time, by whichever workers are
// free. Directories,
// links and every other entry are made by the calling thread, as `Extractor` makes
// them. Pieces of `k_kept` bytes and more are spliced into the files
// (`sys::pwrite_spliced`), smaller ones written. The result on disk is the one
// `Extractor` gives for the same entries in archive order: an entry whose place (or
// a directory above it) is still being written, a directory with files below it
// still being written (its mode may forbid making them), and every entry that is not
// a regular file or a directory (a hard link needs its source whole), waits until the
// writes before it are done. The failure reported is the one of the first entry in
// archive order that failed, as one writer reports it: an entry's writes go on
// whatever a later entry met, and stop once an earlier one failed.
//
// Memory is bounded whatever the archive: the buffers handed out and not yet written
// hold at most `k_budget` bytes; when they are full, the calling thread writes
// queued buffers itself rather than wait. Buffers of a part's size are kept for the
// next parts rather than given back to the system and taken again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <oneapi/tbb/task_group.h>

#include "files/archive_file/extract.hpp"

namespace dorvane::files::archive_file::extract {

class ParallelExtractor {
public:
    // The largest piece of a file written at a time.
    static constexpr std::size_t k_part = std::size_t{1} << 20;
    // Data at least this long is read into a kept buffer of a part's size.
    static constexpr std::size_t k_kept = std::size_t{64} << 10;
    // The bytes read ahead of the writes at most.
    static constexpr std::size_t k_budget = std::size_t{8} << 20;

    // Opens the root as `Extractor::open` does. The writes run on `workers` tasks of
    // the current TBB arena (at least one); the caller is inside an arena with that
    // many threads besides itself, or runs the writes itself when they fall behind.
    [[nodiscard]] static Result<std::unique_ptr<ParallelExtractor>> open(const Path& root,
                                                                         const AllowedLinks& allowed_links,
                                                                         std::size_t workers);
    // The same over a tree the caller opened.
    [[nodiscard]] static std::unique_ptr<ParallelExtractor> over(std::unique_ptr<fs_utils::TargetTree> tree,
                                                                 std::size_t workers);
    ParallelExtractor(const ParallelExtractor&) = delete;
    ParallelExtractor& operator=(const ParallelExtractor&) = delete;
    // Waits for the writes still running; their results are dropped.
    ~ParallelExtractor();

    // Unpacks the current entry of the reader at `relative` (as `Extractor::extract`).
    // Its data is read now; its writes may still be running on return. A write of an
    // earlier entry that failed is reported here, or by `finish`.
    [[nodiscard]] Result<void> extract(const tar::Entry& entry, const Path& relative, tar::TarReader& reader);
    // Waits for every write and reports the first failure.
    [[nodiscard]] Result<void> finish();

private:
    struct File;
    struct Job;

    ParallelExtractor(Extractor extractor, std::size_t workers);

    [[nodiscard]] Result<void> extract_file(const tar::Entry& entry, const Path& relative, tar::TarReader& reader);
    // Whether `relative` or a directory above it is a file still being written; with
    // `below`, also a file inside the directory `relative`.
    [[nodiscard]] bool busy(const std::string& relative, bool below = false);
    // A job for `length` bytes of `file` at `offset`, its buffer not filled yet; waits
    // until the budget has room for it.
    [[nodiscard]] Job new_job(std::shared_ptr<File> file, std::size_t length, std::uint64_t offset);
    void submit(Job job);
    // Runs queued jobs here, or waits, until at most `bytes` are outstanding.
    void settle(std::size_t bytes);
    // Runs a job taken off the queue and counts it done; the lock is not held.
    void run_taken(Job job);
    // Takes the oldest queued job and runs it, the lock released meanwhile.
    void run_front(std::unique_lock<std::mutex>& lock);
    void run(Job& job);
    // Writes the job's data at its offset.
    [[nodiscard]] static Result<void> write(int fd, const Job& job);
    // A task of the arena: runs queued jobs, waiting for more, until `stopping_`.
    void runner();
    void file_done(File& file);
    // Records the failure of the entry at `index` in archive order.
    void fail(errors::IoError error, std::size_t index);
    // The failure of the first failed entry, in archive order.
    [[nodiscard]] Result<void> failure();
    // Whether the entry at `index` is to write nothing more: it, or an entry before
    // it, failed, or the unpacking was abandoned.
    [[nodiscard]] bool stopped(std::size_t index);
    // Waits for every write and reports the first failure.
    [[nodiscard]] Result<void> first_failure();

    Extractor extractor_;
    std::size_t workers_;
    tbb::task_group group_;
    std::mutex mutex_;
    std::condition_variable done_;     // a job is done
    std::condition_variable queued_;   // a job is queued, or the runners stop
    std::deque<Job> queue_;
    std::size_t outstanding_ = 0;  // bytes of jobs queued or running
    std::size_t runners_ = 0;      // tasks taking jobs off the queue
    bool stopping_ = false;
    std::vector<std::unique_ptr<std::byte[]>> kept_;  // free buffers of a part's size
    std::set<std::string> writing_;  // files made or written and not yet closed
    std::size_t next_index_ = 0;  // of the next entry, in archive order
    std::optional<errors::IoError> error_;
    std::size_t error_index_ = 0;  // of the entry `error_` belongs to
    bool abandoned_ = false;
};

}  // namespace dorvane::files::archive_file::extract
