// Reading a tar stream that arrives in pieces (an archive of a base backup received
// over a replication connection) on a thread of its own.
//
// `PipedReader` hands the pieces through a bounded pipe to a thread that runs a body
// over them as one byte source, so a pull-style reader (the tar reader) follows a
// push-style stream while the pushing side goes on receiving; memory stays at the
// pipe's capacity. `StreamUnpacker` is the one that unpacks: its body is the ordinary
// entry loop (`unarchive_inner`, with its safe-path rules) over a tar reader, so each
// entry's data is written as it arrives. A stream cut inside an entry or a header is
// an error; so is anything the entry loop refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "files/archive_file/archive_functions.hpp"

namespace dorvane::files::archive_file::archive_functions {

class PipedReader {
public:
    // Bytes the pipe holds before `push` waits for the reading thread.
    static constexpr std::size_t k_pipe_capacity = 2 * 1024 * 1024;

    using Body = std::move_only_function<std::expected<std::uint64_t, Error>(byte_stream::ByteSource&)>;

    // Starts the thread running `body` over the pushed bytes. Given a tap, every byte
    // the body takes is also written to the tap on that thread (see BytePipe); a
    // failed write fails the body's read.
    [[nodiscard]] static PipedReader start(Body body, byte_stream::ByteSink* tap = nullptr);

    PipedReader(PipedReader&&) noexcept;
    PipedReader& operator=(PipedReader&&) noexcept;
    // Stops a body that was not finished and waits for its thread.
    ~PipedReader();

    // Hands the next piece over, without copying it. When the body has failed, its
    // error is returned (now or at a later call); so is a body that ended before the
    // stream did.
    [[nodiscard]] std::expected<void, Error> push(byte_stream::SharedBytes data);
    // Copies the piece in, as above.
    [[nodiscard]] std::expected<void, Error> push(std::span<const std::byte> data) {
        return push(byte_stream::SharedBytes::copy_of(data));
    }
    // Ends the stream and waits for the body's result.
    [[nodiscard]] std::expected<std::uint64_t, Error> finish();

private:
    struct State;
    explicit PipedReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class StreamUnpacker {
public:
    static constexpr std::size_t k_pipe_capacity = PipedReader::k_pipe_capacity;

    // Starts unpacking a stream whose entries go below `target`. With `written`, each
    // regular file is hashed as it is written and reported there (see extract.hpp).
    [[nodiscard]] static StreamUnpacker start(fs::path target, MaybeProgressBar progress,
                                              AllowedLinks allowed_links = {},
                                              extract::WrittenFileHook written = {});
    // The same into a tree the caller opened (a new backup's directory, or one below it).
    [[nodiscard]] static StreamUnpacker start(std::unique_ptr<fs_utils::TargetTree> tree, MaybeProgressBar progress,
                                              extract::WrittenFileHook written = {});

    [[nodiscard]] std::expected<void, Error> push(byte_stream::SharedBytes data) { return reader_.push(std::move(data)); }
    [[nodiscard]] std::expected<void, Error> push(std::span<const std::byte> data) { return reader_.push(data); }
    // The sum of the entry sizes, or the first error (a stream cut short included).
    [[nodiscard]] std::expected<std::uint64_t, Error> finish() { return reader_.finish(); }

    [[nodiscard]] const fs::path& target() const { return target_; }

private:
    StreamUnpacker(fs::path target, PipedReader reader) : target_(std::move(target)), reader_(std::move(reader)) {}
    fs::path target_;
    PipedReader reader_;
};

}  // namespace dorvane::files::archive_file::archive_functions
