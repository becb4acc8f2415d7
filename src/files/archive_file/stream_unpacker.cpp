/*
 * Turns a body that reads from a source into something the caller can push bytes at: the body runs
 * on its own thread and the two sides meet in one bounded pipe. The body's result travels back
 * through the shared `State`, which is read once the thread has been joined. A caller starts,
 * pushes any number of pieces and then finishes. `StreamUnpacker` supplies a body that wraps the
 * pipe in a tar reader and runs the entry loop over it.
 */
#include "files/archive_file/stream_unpacker.hpp"

#include <optional>
#include <thread>

#include "files/archive_file/byte_pipe.hpp"

namespace dorvane::files::archive_file::archive_functions {

// Lives on the heap because the thread keeps a raw pointer to it: moving a `PipedReader` moves the
// owning pointer and leaves this object where it is.
struct PipedReader::State {
    State(Body body_, byte_stream::ByteSink* tap) : body(std::move(body_)), pipe(k_pipe_capacity, tap) {}

    Body body;
    byte_stream::BytePipe pipe;
    std::optional<std::expected<std::uint64_t, Error>> result;  // set by the thread before it ends
    std::thread worker;
    bool joined = false;

    void run() {
        auto done = body(pipe);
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
        // Copied, not moved out, so a push or finish after a failure gets the same result again.
        return *result;
    }

    std::expected<void, Error> ended_early() {
        auto outcome = join();
        if (!outcome) {
            return std::unexpected(std::move(outcome).error());
        }
        return std::unexpected(unpacking_failed(archive_label(nullptr), {},
                                                IoError::other("the tar stream was read to its end before it ended")));
    }
};

PipedReader::PipedReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipedReader::PipedReader(PipedReader&&) noexcept = default;
PipedReader& PipedReader::operator=(PipedReader&&) noexcept = default;

PipedReader::~PipedReader() {
    if (state_ && !state_->joined) {
        // Abort before the join: a body still waiting for bytes would otherwise keep the join from
        // returning.
        state_->pipe.abort();
        state_->worker.join();
    }
}

PipedReader PipedReader::start(Body body, byte_stream::ByteSink* tap) {
    auto state = std::make_unique<State>(std::move(body), tap);
    State* raw = state.get();
    state->worker = std::thread([raw] { raw->run(); });
    return PipedReader(std::move(state));
}

std::expected<void, Error> PipedReader::push(byte_stream::SharedBytes data) {
    if (state_->joined || !state_->pipe.push(std::move(data))) {
        // Only a failed body aborts the pipe while we still push.
        return state_->ended_early();
    }
    return {};
}

std::expected<std::uint64_t, Error> PipedReader::finish() {
    // Closing comes first, since the body sees the end of its data through it and the join waits
    // for the body.
    state_->pipe.close();
    return state_->join();
}

StreamUnpacker StreamUnpacker::start(fs::path target, MaybeProgressBar progress, AllowedLinks allowed_links,
                                     extract::WrittenFileHook written) {
    auto reader = PipedReader::start(
        [target, progress = std::move(progress), allowed = std::move(allowed_links),
         written = std::move(written)](byte_stream::ByteSource& source) -> std::expected<std::uint64_t, Error> {
            tar::TarReader reader(source);
            return unarchive_inner(reader, target, progress, allowed, written);
        });
    return StreamUnpacker(std::move(target), std::move(reader));
}

StreamUnpacker StreamUnpacker::start(std::unique_ptr<fs_utils::TargetTree> tree, MaybeProgressBar progress,
                                     extract::WrittenFileHook written) {
    // Taken before the tree is moved into the body below.
    fs::path target = tree->root();
    auto reader = PipedReader::start(
        [tree = std::move(tree), progress = std::move(progress),
         written = std::move(written)](byte_stream::ByteSource& source) mutable -> std::expected<std::uint64_t, Error> {
            tar::TarReader reader(source);
            return unarchive_into(reader, std::move(tree), progress, written);
        });
    return StreamUnpacker(std::move(target), std::move(reader));
}

}  // namespace dorvane::files::archive_file::archive_functions
