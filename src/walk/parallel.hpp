// Running a per-item action over a walker, in the calling thread or on the workers of
// the current TBB arena.
//
// The walker is one sequential producer shared behind a lock: a free worker takes the
// lock, advances the walker to the next item, releases the lock and runs the action.
// The first failing action raises a stop flag; workers finish the item in hand and take
// no more; the call returns that error. Outside any arena of ours the walk runs on
// TBB's process-wide default arena (one worker per logical processor).
//
// A walk may be started from inside an action of another walk. Each parallel walk runs
// in an isolated region, so a worker waiting for an inner walk only ever picks up that
// walk's tasks; with one worker the waiting thread simply runs the inner walk itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "walk/walker.hpp"

namespace dorvane::walk {

enum class Mode { Sequential, Parallel };

// The error type of an action returning std::expected<void, E>.
template <class Action, class ItemT>
using action_error_t = typename std::invoke_result_t<Action&, const ItemT&>::error_type;

// Hands the items of several walks out as one stream, one walk after the other.
class Chain {
public:
    explicit Chain(std::vector<Walker> walkers) : walkers_(std::move(walkers)) {}
    [[nodiscard]] std::optional<Item> next() {
        while (current_ < walkers_.size()) {
            if (auto item = walkers_[current_].next()) {
                return item;
            }
            ++current_;
        }
        return std::nullopt;
    }

private:
    std::vector<Walker> walkers_;
    std::size_t current_ = 0;
};

// Hands out pointers to the elements of a vector, in order: a walk over a list made
// beforehand (such as files sorted largest first).
template <class T>
class Elements {
public:
    explicit Elements(const std::vector<T>& items) : items_(items) {}
    [[nodiscard]] std::optional<const T*> next() {
        if (next_ >= items_.size()) {
            return std::nullopt;
        }
        return &items_[next_++];
    }

private:
    const std::vector<T>& items_;
    std::size_t next_ = 0;
};

// Workers the current arena offers to a walk.
[[nodiscard]] inline int current_workers() { return tbb::this_task_arena::max_concurrency(); }

// Runs `action` on every item `source.next()` yields until it is exhausted or an action
// fails. `Source` is a Walker, a Chain or anything with `std::optional<T> next()`.
template <class Source, class Action>
[[nodiscard]] auto for_each(Source& source, Action&& action, Mode mode)
    -> std::expected<void, action_error_t<Action, typename decltype(source.next())::value_type>> {
    using ItemT = typename decltype(source.next())::value_type;
    using E = action_error_t<Action, ItemT>;

    const int workers = current_workers();
    if (mode == Mode::Sequential || workers <= 1) {
        while (auto item = source.next()) {
            auto result = std::invoke(action, static_cast<const ItemT&>(*item));
            if (!result) {
                return std::unexpected(std::move(result).error());
            }
        }
        return {};
    }

    std::mutex source_mutex;
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::optional<E> first_error;

    auto work = [&] {
        while (!stop.load(std::memory_order_acquire)) {
            std::optional<ItemT> item;
            {
                std::lock_guard lock(source_mutex);
                if (stop.load(std::memory_order_acquire)) {
                    return;
                }
                item = source.next();
            }
            if (!item) {
                return;
            }
            auto result = std::invoke(action, static_cast<const ItemT&>(*item));
            if (!result) {
                std::lock_guard lock(error_mutex);
                if (!first_error) {
                    first_error.emplace(std::move(result).error());
                }
                stop.store(true, std::memory_order_release);
                return;
            }
        }
    };
    tbb::this_task_arena::isolate([&] {
        tbb::task_group group;
        for (int i = 1; i < workers; ++i) {
            group.run(work);
        }
        work();
        group.wait();
    });
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    return {};
}

// Takes the first item (the start directory, or an error about it) and drops it.
inline void skip_start(Walker& walker) { (void)walker.next(); }

}  // namespace dorvane::walk
