#include "progressbar.hpp"

namespace dorvane::progressbar {

// Placeholder until the drawing bar lands: a present bar counts nothing yet.
class Bar {};

MaybeProgressBar MaybeProgressBar::default_() {
    MaybeProgressBar bar;
    bar.bar_ = std::make_shared<Bar>();
    return bar;
}

void MaybeProgressBar::show_progress_bar(std::uint64_t) const {}
void MaybeProgressBar::set_length(std::uint64_t) const {}
void MaybeProgressBar::increase_length(std::uint64_t) const {}
void MaybeProgressBar::inc(std::uint64_t) const {}
void MaybeProgressBar::finish() const {}

}  // namespace dorvane::progressbar
