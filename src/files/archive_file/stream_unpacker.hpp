// Unpacking one tar stream that arrives in pieces (an archive of a base backup
// received over a replication connection).
//
// The pieces go through a bounded pipe to a thread of the unpacker's own that runs
// the ordinary entry loop (`unarchive_inner`, with its safe-path rules) over a tar
// reader, so each entry's data is written as it arrives and memory stays at the
// pipe's capacity whatever the size of an entry. A stream cut inside an entry or a
// header is an error; so is anything the entry loop refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "files/archive_file/archive_functions.hpp"

namespace dorvane::files::archive_file::archive_functions {

class StreamUnpacker {
public:
    // Bytes the pipe holds before `push` waits for the unpacking thread.
    static constexpr std::size_t k_pipe_capacity = 4 * 1024 * 1024;

    // Starts the unpacking thread for a stream whose entries go below `target`.
    [[nodiscard]] static StreamUnpacker start(fs::path target, MaybeProgressBar progress,
                                              AllowedLinks allowed_links = {});

    StreamUnpacker(StreamUnpacker&&) noexcept;
    StreamUnpacker& operator=(StreamUnpacker&&) noexcept;
    // Stops an unpacking that was not finished and waits for its thread.
    ~StreamUnpacker();

    // Hands the next piece of the stream over. When the unpacking has failed, its
    // error is returned (now or at a later call).
    [[nodiscard]] std::expected<void, Error> push(std::span<const std::byte> data);
    // Ends the stream and waits for the unpacking: the sum of the entry sizes, or the
    // first error (a stream cut short included).
    [[nodiscard]] std::expected<std::uint64_t, Error> finish();

    [[nodiscard]] const fs::path& target() const;

private:
    struct State;
    explicit StreamUnpacker(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace dorvane::files::archive_file::archive_functions
