// An optional terminal progress bar counted in bytes.
//
// Empty unless --progress was given; every operation on an empty one does nothing.
// A present one is a shared handle usable from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace dorvane::progressbar {

class Bar;  // the shared state of a present bar

class MaybeProgressBar {
public:
    // A new bar: hidden, length 0, redrawn every second.
    [[nodiscard]] static MaybeProgressBar default_();
    // No bar.
    [[nodiscard]] static MaybeProgressBar empty() { return MaybeProgressBar(); }

    [[nodiscard]] bool present() const { return bar_ != nullptr; }
    void show_progress_bar(std::uint64_t total) const;
    void set_length(std::uint64_t length) const;
    void increase_length(std::uint64_t n) const;
    void inc(std::uint64_t n) const;
    void finish() const;

    [[nodiscard]] const std::shared_ptr<Bar>& bar() const { return bar_; }

private:
    std::shared_ptr<Bar> bar_;
};

}  // namespace dorvane::progressbar
