#include "sys/write_behind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace sys {

WriteBehind::WriteBehind(Direct direct) : direct_mode_(direct) {}

WriteBehind::~WriteBehind() {
    abandon();
    if (writer_.joinable()) {
        writer_.request_stop();
        queued_cv_.notify_all();
        writer_.join();
    }
}

void WriteBehind::abandon() {
    std::unique_lock lock(mutex_);
    for (const Queued& dropped : queue_) {
        free_.push_back(dropped.piece);
    }
    queue_.clear();
    if (filling_) {
        free_.push_back(*std::exchange(filling_, std::nullopt));
    }
    written_cv_.wait(lock, [&] { return !writing_; });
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
    if (!writer_.joinable()) {
        writer_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
}

std::span<std::byte> WriteBehind::buffer() {
    std::unique_lock lock(mutex_);
    if (buffers_.empty()) {
        for (std::size_t i = 0; i < k_pieces; ++i) {
            void* memory = std::aligned_alloc(k_alignment, k_piece);
            if (memory == nullptr) {
                throw std::bad_alloc();
            }
            buffers_.emplace_back(static_cast<std::byte*>(memory), std::free);
            free_.push_back(i);
        }
    }
    if (!filling_) {
        written_cv_.wait(lock, [&] { return !free_.empty(); });
        filling_ = free_.front();
        free_.pop_front();
    }
    return {buffers_[*filling_].get(), k_piece};
}

Result<void> WriteBehind::submit(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!filling_) {
        return {};
    }
    const std::size_t piece = *std::exchange(filling_, std::nullopt);
    if (error_) {
        free_.push_back(piece);
        return std::unexpected(*error_);
    }
    queue_.push_back({piece, n});
    lock.unlock();
    queued_cv_.notify_one();
    return {};
}

Result<void> WriteBehind::end() {
    std::unique_lock lock(mutex_);
    if (filling_) {
        free_.push_back(*std::exchange(filling_, std::nullopt));
    }
    written_cv_.wait(lock, [&] { return queue_.empty() && !writing_; });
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

void WriteBehind::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopped with nothing left to write
        }
        const Queued next = queue_.front();
        queue_.pop_front();
        const bool skip = error_.has_value();
        writing_ = true;
        lock.unlock();
        if (!skip) {
            write_piece({buffers_[next.piece].get(), next.size});
        }
        lock.lock();
        writing_ = false;
        free_.push_back(next.piece);
        written_cv_.notify_all();
    }
}

void WriteBehind::stop_direct() {
    (void)::fcntl(fd_, F_SETFL, flags_);
    const std::lock_guard lock(mutex_);
    direct_ = false;
}

// On the writer thread, which alone changes `direct_` while a piece is written.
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
        const std::lock_guard lock(mutex_);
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
