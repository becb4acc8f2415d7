#include "files/archive_file/byte_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace dorvane::files::archive_file::byte_stream {

namespace {

errors::IoError aborted_error() { return errors::IoError::other("the byte pipe was aborted"); }

}  // namespace

Result<void> BytePipe::push(std::span<const std::byte> data) {
    if (data.empty()) {
        return {};
    }
    std::unique_lock lock(mutex_);
    if (!aborted_ && held_ >= capacity_) {
        writer_waiting_ = true;
        writable_.wait(lock, [&] { return aborted_ || held_ < capacity_; });
        writer_waiting_ = false;
    }
    if (aborted_) {
        return std::unexpected(aborted_error());
    }
    std::vector<std::byte> chunk;
    if (!spare_.empty()) {
        chunk = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= chunk.capacity();
    }
    chunk.assign(data.begin(), data.end());
    chunks_.push_back(std::move(chunk));
    held_ += data.size();
    if (reader_waiting_ && held_ >= wake_reader_at_) {
        readable_.notify_one();
    }
    return {};
}

void BytePipe::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    readable_.notify_all();
}

void BytePipe::abort() {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
    chunks_.clear();
    held_ = 0;
    readable_.notify_all();
    writable_.notify_all();
}

Result<std::size_t> BytePipe::read(std::span<std::byte> buf) {
    if (buf.empty()) {
        return 0;
    }
    std::unique_lock lock(mutex_);
    if (!aborted_ && !closed_ && held_ == 0) {
        reader_waiting_ = true;
        readable_.wait(lock, [&] { return aborted_ || closed_ || held_ > 0; });
        reader_waiting_ = false;
    }
    if (aborted_) {
        return std::unexpected(aborted_error());
    }
    std::size_t copied = 0;
    while (copied < buf.size() && !chunks_.empty()) {
        std::vector<std::byte>& front = chunks_.front();
        const std::size_t n = std::min(buf.size() - copied, front.size() - front_offset_);
        std::memcpy(buf.data() + copied, front.data() + front_offset_, n);
        copied += n;
        front_offset_ += n;
        if (front_offset_ == front.size()) {
            if (spare_bytes_ + front.capacity() <= capacity_ / 2) {
                spare_bytes_ += front.capacity();
                spare_.push_back(std::move(front));
            }
            chunks_.pop_front();
            front_offset_ = 0;
        }
    }
    held_ -= copied;
    if (writer_waiting_ && held_ <= capacity_ / 2) {
        writable_.notify_one();
    }
    return copied;  // 0 only when closed and empty
}

}  // namespace dorvane::files::archive_file::byte_stream
