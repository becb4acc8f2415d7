// Worker pools of copy runs.
//
// A copy run (and the validate command) builds a TBB arena of its own, sized by the
// command's `--threads`, and runs all its work inside it, so every parallel walk it
// starts uses exactly those workers. Work outside such an arena runs on TBB's default
// arena: the process-wide pool of one worker per logical processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

namespace dorvane::fs_utils {

// Logical processors available to the process.
[[nodiscard]] inline std::size_t automatic_workers() {
    return static_cast<std::size_t>(tbb::info::default_concurrency());
}

// The worker count of `--threads`: absent or 0 means one per logical processor.
[[nodiscard]] inline std::size_t worker_count(std::optional<std::uint64_t> jobs) {
    if (!jobs || *jobs == 0) {
        return automatic_workers();
    }
    constexpr std::uint64_t k_max_workers = 4096;
    return static_cast<std::size_t>(*jobs < k_max_workers ? *jobs : k_max_workers);
}

// Runs `f` inside a new arena of `workers` threads (the calling thread is one of them)
// and returns its result. The arena is gone when the call returns.
template <class F>
decltype(auto) run_in_pool(std::size_t workers, F&& f) {
    if (workers == 0) {
        workers = 1;
    }
    // TBB caps its global worker count at the processor count; a larger --threads
    // raises the cap for as long as this pool lives.
    std::optional<tbb::global_control> cap;
    if (workers > automatic_workers()) {
        cap.emplace(tbb::global_control::max_allowed_parallelism, workers);
    }
    tbb::task_arena arena(static_cast<int>(workers));
    return arena.execute(std::forward<F>(f));
}

}  // namespace dorvane::fs_utils
