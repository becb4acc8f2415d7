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
    changed_.wait(lock, [&] { return aborted_ || held_ < capacity_; });
    if (aborted_) {
        return std::unexpected(aborted_error());
    }
    chunks_.emplace_back(data.begin(), data.end());
    held_ += data.size();
    changed_.notify_all();
    return {};
}

void BytePipe::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void BytePipe::abort() {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
    chunks_.clear();
    held_ = 0;
    changed_.notify_all();
}

Result<std::size_t> BytePipe::read(std::span<std::byte> buf) {
    if (buf.empty()) {
        return 0;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || closed_ || held_ > 0; });
    if (aborted_) {
        return std::unexpected(aborted_error());
    }
    std::size_t copied = 0;
    while (copied < buf.size() && !chunks_.empty()) {
        const std::vector<std::byte>& front = chunks_.front();
        const std::size_t n = std::min(buf.size() - copied, front.size() - front_offset_);
        std::memcpy(buf.data() + copied, front.data() + front_offset_, n);
        copied += n;
        front_offset_ += n;
        if (front_offset_ == front.size()) {
            chunks_.pop_front();
            front_offset_ = 0;
        }
    }
    held_ -= copied;
    changed_.notify_all();
    return copied;  // 0 only when closed and empty
}

}  // namespace dorvane::files::archive_file::byte_stream
