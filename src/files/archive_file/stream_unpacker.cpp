#include "files/archive_file/stream_unpacker.hpp"

#include <optional>
#include <thread>

#include "files/archive_file/byte_pipe.hpp"

namespace dorvane::files::archive_file::archive_functions {

struct StreamUnpacker::State {
    State(fs::path target_, MaybeProgressBar progress_, AllowedLinks allowed_)
        : target(std::move(target_)), progress(std::move(progress_)), allowed(std::move(allowed_)),
          pipe(k_pipe_capacity) {}

    fs::path target;
    MaybeProgressBar progress;
    AllowedLinks allowed;
    byte_stream::BytePipe pipe;
    std::optional<std::expected<std::uint64_t, Error>> result;  // set by the thread before it ends
    std::thread worker;
    bool joined = false;

    void run() {
        tar::TarReader reader(pipe);
        auto done = unarchive_inner(reader, target, nullptr, std::nullopt, progress, {}, allowed);
        if (!done) {
            // The pushing side must not wait for a reader that is gone.
            pipe.abort();
        }
        result = std::move(done);
    }

    std::expected<std::uint64_t, Error> join() {
        if (!joined) {
            worker.join();
            joined = true;
        }
        return *result;
    }
};

StreamUnpacker::StreamUnpacker(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamUnpacker::StreamUnpacker(StreamUnpacker&&) noexcept = default;
StreamUnpacker& StreamUnpacker::operator=(StreamUnpacker&&) noexcept = default;

StreamUnpacker::~StreamUnpacker() {
    if (state_ && !state_->joined) {
        state_->pipe.abort();
        state_->worker.join();
    }
}

StreamUnpacker StreamUnpacker::start(fs::path target, MaybeProgressBar progress, AllowedLinks allowed_links) {
    auto state = std::make_unique<State>(std::move(target), std::move(progress), std::move(allowed_links));
    State* raw = state.get();
    state->worker = std::thread([raw] { raw->run(); });
    return StreamUnpacker(std::move(state));
}

std::expected<void, Error> StreamUnpacker::push(std::span<const std::byte> data) {
    if (state_->joined) {
        auto result = *state_->result;
        if (!result) {
            return std::unexpected(std::move(result).error());
        }
        return std::unexpected(unpacking_failed(archive_label(nullptr), state_->target,
                                                IoError::other("data after the end of the tar archive")));
    }
    if (state_->pipe.push(data)) {
        return {};
    }
    // Only a failed unpacking aborts the pipe while we still push.
    auto result = state_->join();
    if (!result) {
        return std::unexpected(std::move(result).error());
    }
    return std::unexpected(unpacking_failed(archive_label(nullptr), state_->target,
                                            IoError::other("the unpacking ended before the stream")));
}

std::expected<std::uint64_t, Error> StreamUnpacker::finish() {
    state_->pipe.close();
    return state_->join();
}

const fs::path& StreamUnpacker::target() const { return state_->target; }

}  // namespace dorvane::files::archive_file::archive_functions
