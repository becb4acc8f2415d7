#include "files/archive_file/parallel_extract.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "errors/try.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "sys/at.hpp"
#include "sys/file_owner.hpp"
#include "sys/splice.hpp"

namespace dorvane::files::archive_file::extract {

using errors::IoError;

namespace {

// What a job costs besides its data, so that a long run of empty files is bounded too.
constexpr std::size_t k_job_overhead = 1024;
constexpr std::uint64_t k_window = sys::WritebackWindows::k_window;
static_assert(k_window % ParallelExtractor::k_part == 0);

}  // namespace

// A regular file being written: made by its one job, or, when it has several parts,
// by the calling thread, and closed by whoever finishes its last part.
struct ParallelExtractor::File {
    Path relative;
    std::size_t index = 0;  // in archive order
    std::string key;  // `relative` as text, in the set of files being written
    Path shown;
    std::optional<std::uint32_t> mode;
    std::int64_t mtime = 0;
    sys::Fd fd;
    bool parts = false;  // written in parts at their offsets
    // Held while a part is written: the kernel writes one file's pages under the file's
    // own lock, and a second writer would only spin on it in the kernel.
    std::mutex writing;
    // Parts not yet written, and one more while the calling thread still reads parts.
    std::atomic<std::size_t> pending{1};
};

struct ParallelExtractor::Job {
    std::shared_ptr<File> file;
    std::unique_ptr<std::byte[]> data;
    std::size_t length = 0;
    std::uint64_t offset = 0;
    bool whole = false;  // the job makes, writes and closes the file itself
    bool kept = false;   // `data` is a buffer of a part's size, kept for later jobs
    [[nodiscard]] std::size_t charge() const { return (kept ? k_part : length) + k_job_overhead; }
};

ParallelExtractor::ParallelExtractor(Extractor extractor, std::size_t workers)
    : extractor_(std::move(extractor)), workers_(std::max<std::size_t>(workers, 1)) {}

Result<std::unique_ptr<ParallelExtractor>> ParallelExtractor::open(const Path& root, const AllowedLinks& allowed_links,
                                                                   std::size_t workers) {
    auto extractor = TRY(Extractor::open(root, allowed_links));
    return std::unique_ptr<ParallelExtractor>(new ParallelExtractor(std::move(extractor), workers));
}

std::unique_ptr<ParallelExtractor> ParallelExtractor::over(std::unique_ptr<fs_utils::TargetTree> tree,
                                                           std::size_t workers) {
    return std::unique_ptr<ParallelExtractor>(new ParallelExtractor(Extractor::over(std::move(tree)), workers));
}

ParallelExtractor::~ParallelExtractor() {
    // Jobs still queued write nothing; their files are closed.
    {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    (void)finish();
}

void ParallelExtractor::fail(IoError error, std::size_t index) {
    const std::lock_guard lock(mutex_);
    if (!error_ || index < error_index_) {
        error_ = std::move(error);
        error_index_ = index;
    }
}

bool ParallelExtractor::stopped(std::size_t index) {
    const std::lock_guard lock(mutex_);
    return abandoned_ || (error_ && error_index_ <= index);
}

Result<void> ParallelExtractor::first_failure() {
    settle(0);
    return failure();
}

Result<void> ParallelExtractor::failure() {
    const std::lock_guard lock(mutex_);
    if (error_) {
        return std::unexpected(*error_);
    }
    return {};
}

bool ParallelExtractor::busy(const std::string& relative, bool below) {
    const std::lock_guard lock(mutex_);
    if (writing_.empty()) {
        return false;
    }
    if (below) {
        if (relative.empty()) {
            return true;
        }
        const std::string inside = relative + '/';
        const auto next = writing_.lower_bound(inside);
        if (next != writing_.end() && next->starts_with(inside)) {
            return true;
        }
    }
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        if (writing_.contains(relative.substr(0, slash))) {
            return true;
        }
    }
    return writing_.contains(relative);
}

void ParallelExtractor::file_done(File& file) {
    const bool failed = stopped(file.index);
    if (file.fd.get() >= 0) {
        auto closed = [&]() -> Result<void> {
            if (failed) {
                return {};
            }
            if (file.mode) {
                TRY(sys::fchmod(file.fd.get(), *file.mode & k_permission_bits, file.shown));
            }
            TRY(sys::futimens(file.fd.get(), file.mtime == 0 ? 1 : file.mtime, file.shown));
            return {};
        }();
        if (!failed && file.parts) {
            sys::start_writeback(file.fd.get());  // the last window
        }
        auto fd = std::move(file.fd);
        auto shut = sys::close(std::move(fd), file.shown);
        if (!closed) {
            fail(std::move(closed).error(), file.index);
        } else if (!shut && !failed) {
            fail(std::move(shut).error(), file.index);
        }
    }
    const std::lock_guard lock(mutex_);
    writing_.erase(file.key);
}

Result<void> ParallelExtractor::write(int fd, const Job& job) {
    const std::span data(job.data.get(), job.length);
    // A large piece is spliced: the kernel copies it from its own mapping of the pages.
    if (job.length >= k_kept) {
        return sys::pwrite_spliced(fd, data, job.offset, job.file->shown);
    }
    return sys::pwrite_all(fd, data, job.offset, job.file->shown);
}

void ParallelExtractor::run(Job& job) {
    File& file = *job.file;
    const bool failed = stopped(file.index);
    if (job.whole) {
        if (!failed) {
            const mode_t initial = file.mode ? (*file.mode & k_permission_bits) : 0666;
            auto made = extractor_.tree().create_file(file.relative, initial);
            auto written = made ? write(made->get(), job) : Result<void>(std::unexpected(made.error()));
            if (made) {
                file.fd = std::move(*made);
            }
            if (!written) {
                fail(std::move(written).error(), file.index);
            }
        }
        file_done(file);
        return;
    }
    if (!failed) {
        auto written = [&] {
            const std::lock_guard lock(file.writing);
            return write(file.fd.get(), job);
        }();
        const std::uint64_t end = job.offset + job.length;
        if (!written) {
            fail(std::move(written).error(), file.index);
        } else if (end % k_window == 0) {
            // The file goes to disk window by window while the rest of it is written,
            // as a copied file does, rather than all at once at the sync; parts of the
            // window still being written are left to the sync.
            sys::start_writeback(file.fd.get(), end - k_window, k_window);
        }
    }
    if (file.pending.fetch_sub(1) == 1) {
        file_done(file);
    }
}

void ParallelExtractor::run_taken(Job job) {
    run(job);
    std::unique_ptr<std::byte[]> kept = job.kept ? std::move(job.data) : nullptr;
    const std::size_t charge = job.charge();
    job = Job{};  // a buffer that is not kept is freed before the job counts as done
    {
        const std::lock_guard lock(mutex_);
        if (kept) {
            kept_.push_back(std::move(kept));
        }
        outstanding_ -= charge;
    }
    done_.notify_all();
}

void ParallelExtractor::run_front(std::unique_lock<std::mutex>& lock) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_taken(std::move(job));
    lock.lock();
}

void ParallelExtractor::runner() {
    // The task waits for work rather than ending: an idle worker of the arena would
    // look for work by spinning, which costs the processors that decode and write.
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        run_front(lock);
    }
}

void ParallelExtractor::settle(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    while (outstanding_ > bytes) {
        if (queue_.empty()) {
            done_.wait(lock);
        } else {
            run_front(lock);
        }
    }
}

ParallelExtractor::Job ParallelExtractor::new_job(std::shared_ptr<File> file, std::size_t length,
                                                  std::uint64_t offset) {
    Job job{std::move(file), nullptr, length, offset};
    job.kept = length >= k_kept;
    settle(k_budget - std::min(k_budget, job.charge()));
    if (job.kept) {
        {
            const std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                job.data = std::move(kept_.back());
                kept_.pop_back();
            }
        }
        if (!job.data) {
            job.data.reset(new std::byte[k_part]);
        }
    } else {
        job.data.reset(new std::byte[std::max<std::size_t>(length, 1)]);
    }
    return job;
}

void ParallelExtractor::submit(Job job) {
    bool start = false;
    {
        const std::lock_guard lock(mutex_);
        outstanding_ += job.charge();
        queue_.push_back(std::move(job));
        if (runners_ < workers_) {
            ++runners_;
            start = true;
        }
    }
    if (start) {
        group_.run([this] { runner(); });
    } else {
        queued_.notify_one();
    }
}

Result<void> ParallelExtractor::extract_file(const tar::Entry& entry, const Path& relative, tar::TarReader& reader) {
    auto file = std::make_shared<File>();
    file->relative = relative;
    file->index = next_index_ - 1;
    file->key = relative.native();
    file->shown = extractor_.root() / relative;
    file->mode = entry.mode;
    file->mtime = entry.mtime;
    if (busy(file->key, true)) {
        settle(0);  // an earlier entry at this place, above it or below it is written first
    }
    // Missing directories on the way are made here, in archive order, as `Extractor` does.
    TRY(extractor_.tree().directory(relative.parent_path(), 0777));
    {
        const std::lock_guard lock(mutex_);
        writing_.insert(file->key);
    }
    const std::uint64_t size = *entry.size;
    tar::EntryData data(reader);
    const auto read_part = [&](std::uint64_t offset) -> Result<Job> {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(k_part, size - offset));
        Job job = new_job(file, length, offset);
        const std::size_t got = TRY(byte_stream::read_full(data, std::span(job.data.get(), length)));
        if (got != length) {
            return std::unexpected(IoError::other("the archive ends inside an entry", file->shown));
        }
        return job;
    };

    if (size <= k_part) {
        auto job = read_part(0);
        if (!job) {
            file_done(*file);
            return std::unexpected(std::move(job).error());
        }
        job->whole = true;
        submit(std::move(*job));
        return {};
    }
    // A large file: made here, its parts written by the workers at their offsets.
    const mode_t initial = entry.mode ? (*entry.mode & k_permission_bits) : 0666;
    auto made = extractor_.tree().create_file(relative, initial);
    if (!made) {
        file_done(*file);
        return std::unexpected(std::move(made).error());
    }
    file->fd = std::move(*made);
    file->parts = true;
    Result<void> read = {};
    for (std::uint64_t offset = 0; offset < size && !stopped(file->index);) {
        auto job = read_part(offset);
        if (!job) {
            read = std::unexpected(std::move(job).error());
            break;
        }
        offset += job->length;
        file->pending.fetch_add(1);
        submit(std::move(*job));
    }
    if (!read) {
        fail(read.error(), file->index);
    }
    // The calling thread's share: the last of the file's parts to finish closes it.
    if (file->pending.fetch_sub(1) == 1) {
        file_done(*file);
    }
    return read;
}

Result<void> ParallelExtractor::extract(const tar::Entry& entry, const Path& relative, tar::TarReader& reader) {
    if (!failure()) {
        return first_failure();
    }
    const std::size_t index = next_index_++;
    auto done = [&]() -> Result<void> {
        if (entry.is_regular() && entry.size) {
            return extract_file(entry, relative, reader);
        }
        if (!entry.is_directory() || busy(relative.native(), true)) {
            // A link or anything else waits for every write before it: a hard link
            // needs its source whole, nothing replaces a file that is still being
            // written, and a directory's mode may forbid making the files below it.
            TRY(first_failure());
        }
        return extractor_.extract(entry, relative, reader);
    }();
    if (!done) {
        // An earlier entry's writes may still fail: theirs is the failure to report.
        fail(std::move(done).error(), index);
        return first_failure();
    }
    return {};
}

Result<void> ParallelExtractor::finish() {
    settle(0);
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    group_.wait();
    return failure();
}

}  // namespace dorvane::files::archive_file::extract
