// A watch channel between threads: one current value, replaced by each send, with
// change notification.
//
// The sender is unique; dropping it closes the channel and wakes every waiting
// receiver. Receivers are copied freely. `send` fails only when no receiver is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace dorvane::remote::replication_stream {

namespace watch_detail {

template <class T>
struct Shared {
    explicit Shared(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    int receivers = 0;
};

}  // namespace watch_detail

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<watch_detail::Shared<T>> shared) : shared_(std::move(shared)) {
        const std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        seen_ = shared_->version;
    }
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.shared_) {}
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    WatchReceiver(WatchReceiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver&&) = delete;
    ~WatchReceiver() {
        if (shared_) {
            const std::lock_guard lock(shared_->mutex);
            --shared_->receivers;
        }
    }

    // The current value; marks it seen.
    [[nodiscard]] T borrow_and_update() {
        const std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
        return shared_->value;
    }
    // Waits up to `timeout` for a value not yet seen or for the sender to go. True
    // when either happened.
    [[nodiscard]] bool wait_changed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, timeout,
                                         [&] { return shared_->closed || shared_->version != seen_; });
    }
    [[nodiscard]] bool has_changed() {
        const std::lock_guard lock(shared_->mutex);
        return shared_->version != seen_;
    }
    [[nodiscard]] bool sender_gone() {
        const std::lock_guard lock(shared_->mutex);
        return shared_->closed;
    }

private:
    std::shared_ptr<watch_detail::Shared<T>> shared_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<watch_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        close();
        shared_ = std::move(other.shared_);
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value; false (and nothing changed) when no receiver is left.
    [[nodiscard]] bool send(T value) {
        {
            const std::lock_guard lock(shared_->mutex);
            if (shared_->receivers == 0) {
                return false;
            }
            shared_->value = std::move(value);
            ++shared_->version;
        }
        shared_->changed.notify_all();
        return true;
    }
    // The current value.
    [[nodiscard]] T borrow() const {
        const std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }
    [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

private:
    void close() {
        if (shared_) {
            {
                const std::lock_guard lock(shared_->mutex);
                shared_->closed = true;
            }
            shared_->changed.notify_all();
            shared_.reset();
        }
    }
    std::shared_ptr<watch_detail::Shared<T>> shared_;
};

template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto shared = std::make_shared<watch_detail::Shared<T>>(std::move(initial));
    WatchReceiver<T> receiver(shared);
    return {WatchSender<T>(std::move(shared)), std::move(receiver)};
}

}  // namespace dorvane::remote::replication_stream
