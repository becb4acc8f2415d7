#include "sys/write_behind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace sys {

namespace {

std::byte* new_piece() {
    void* memory = std::aligned_alloc(WritePool::k_alignment, WritePool::k_piece);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<std::byte*>(memory);
}

}  // namespace

WritePool::WritePool(std::size_t pieces, std::size_t writers)
    : max_pieces_(std::max<std::size_t>(pieces, 1)), max_writers_(std::max<std::size_t>(writers, 1)) {}

WritePool::~WritePool() {
    for (std::jthread& writer : writers_) {
        writer.request_stop();
    }
    work_.notify_all();
    writers_.clear();
    // Every writer drawing on the pool is gone: each piece the pool made, or took in a
    // swap, is free again.
    for (std::byte* piece : free_) {
        std::free(piece);
    }
}

WritePool& WritePool::shared() {
    static WritePool* const pool = new WritePool(k_budget / k_piece, k_writers);
    return *pool;
}

WritePool::Usage WritePool::usage() {
    const std::lock_guard lock(mutex_);
    return Usage{made_, most_taken_, writers_.size(), written_by_producers_};
}

std::byte* WritePool::take_piece() {
    if (free_.empty() && made_ < max_pieces_) {
        free_.push_back(new_piece());
        ++made_;
    }
    if (free_.empty()) {
        return nullptr;
    }
    std::byte* piece = free_.back();
    free_.pop_back();
    most_taken_ = std::max(most_taken_, ++taken_);
    return piece;
}

void WritePool::give_back(std::byte* piece) {
    free_.push_back(piece);
    --taken_;
}

void WritePool::ready(WriteBehind& file) {
    if (file.listed_ || file.writing_) {
        return;  // the thread that writes its current piece lists it again
    }
    file.listed_ = true;
    ready_.push_back(&file);
    if (idle_ == 0 && writers_.size() < max_writers_) {
        writers_.emplace_back([this](const std::stop_token& stop) { run(stop); });
    } else {
        work_.notify_one();
    }
}

void WritePool::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_.wait(lock, stop, [&] { return !ready_.empty(); });
        --idle_;
        if (ready_.empty()) {
            return;  // stopped with nothing left to write
        }
        WriteBehind& file = *ready_.front();
        ready_.pop_front();
        file.listed_ = false;
        const WriteBehind::Queued next = file.queue_.front();
        file.queue_.pop_front();
        const bool skip = file.error_.has_value();
        file.writing_ = true;
        lock.unlock();
        if (!skip) {
            file.write_piece({next.piece, next.size});
        }
        lock.lock();
        file.writing_ = false;
        give_back(next.piece);
        if (!file.queue_.empty()) {
            ready(file);
        }
        changed_.notify_all();
    }
}

WriteBehind::WriteBehind(Direct direct, WritePool& pool) : pool_(pool), direct_mode_(direct) {}

WriteBehind::~WriteBehind() { abandon(); }

void WriteBehind::abandon() {
    std::unique_lock lock(pool_.mutex_);
    for (const Queued& dropped : queue_) {
        pool_.give_back(dropped.piece);
    }
    queue_.clear();
    if (listed_) {
        std::erase(pool_.ready_, this);
        listed_ = false;
    }
    filling_ = false;
    pool_.changed_.notify_all();
    pool_.changed_.wait(lock, [&] { return !writing_; });
    writeback_.reset();
    error_.reset();
    direct_ = false;
    fd_ = -1;
}

void WriteBehind::begin(int fd, std::filesystem::path path) {
    fd_ = fd;
    path_ = std::move(path);
    writeback_.emplace(fd, direct_mode_ == Direct::DropBehind);
    error_.reset();
    direct_ = false;
    flags_ = ::fcntl(fd, F_GETFL);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // A pipe has no offsets: its pieces are written one after another as they come.
    seekable_ = at >= 0;
    offset_ = seekable_ ? static_cast<std::uint64_t>(at) : 0;
    if (direct_mode_ == Direct::Try && flags_ >= 0 && (flags_ & O_DIRECT) == 0 && seekable_ &&
        offset_ % k_alignment == 0) {
        // The device takes a direct write only at an aligned offset.
        direct_ = ::fcntl(fd, F_SETFL, flags_ | O_DIRECT) == 0;
    }
}

std::span<std::byte> WriteBehind::buffer() {
    if (!own_) {
        own_.reset(new_piece());
    }
    filling_ = true;
    return {own_.get(), k_piece};
}

Result<void> WriteBehind::submit(std::size_t n) {
    std::unique_lock lock(pool_.mutex_);
    if (!std::exchange(filling_, false)) {
        return {};
    }
    if (error_) {
        return std::unexpected(*error_);
    }
    // The file keeps no more than its share in flight, so that one fast producer does
    // not hold every piece of the pool. Its own pieces are written whatever else waits.
    pool_.changed_.wait(lock, [&] { return queue_.size() + (writing_ ? 1 : 0) < k_pieces - 1; });
    if (error_) {
        return std::unexpected(*error_);
    }
    if (std::byte* spare = pool_.take_piece()) {
        // The filled piece goes to the pool's threads; the pool's free one is filled next.
        queue_.push_back({own_.release(), n});
        own_.reset(spare);
        pool_.ready(*this);
        return {};
    }
    // Every piece of the pool is in flight: this one is written here, after the file's
    // pieces before it, rather than waiting for a piece that other files hold.
    ++pool_.written_by_producers_;
    pool_.changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
    writing_ = true;
    lock.unlock();
    write_piece({own_.get(), n});
    lock.lock();
    writing_ = false;
    pool_.changed_.notify_all();
    if (error_) {
        return std::unexpected(*error_);
    }
    return {};
}

Result<void> WriteBehind::end() {
    std::unique_lock lock(pool_.mutex_);
    filling_ = false;
    pool_.changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
    if (direct_) {
        (void)::fcntl(fd_, F_SETFL, flags_);
        direct_ = false;
    } else if (writeback_) {
        writeback_->finish();
    }
    writeback_.reset();
    if (seekable_) {
        // The pieces were written at their offsets: the descriptor's own goes on after them.
        (void)::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET);
    }
    fd_ = -1;
    if (auto failed = std::exchange(error_, std::nullopt)) {
        return std::unexpected(std::move(*failed));
    }
    return {};
}

void WriteBehind::stop_direct() {
    (void)::fcntl(fd_, F_SETFL, flags_);
    const std::lock_guard lock(pool_.mutex_);
    direct_ = false;
}

// On a writing thread or the caller's, the only one writing this file's pieces, which
// alone changes `direct_` while a piece is written.
void WriteBehind::write_piece(std::span<const std::byte> data) {
    if (direct_ && data.size() % k_alignment != 0) {
        stop_direct();  // the file's last piece
    }
    const auto write = [&] { return seekable_ ? pwrite_all(fd_, data, offset_, path_) : write_all(fd_, data, path_); };
    auto written = write();
    if (!written && direct_ && written.error().code() == EINVAL) {
        // Refused by the file system or the device after all: the cache takes the
        // piece again, at the same offset, and the rest of the file.
        stop_direct();
        written = write();
    }
    if (!written) {
        const std::lock_guard lock(pool_.mutex_);
        error_ = std::move(written).error();
        return;
    }
    offset_ += data.size();
    if (!direct_) {
        writeback_->written(data.size());
    }
    if (observer_) {
        observer_(data);
    }
}

}  // namespace sys
