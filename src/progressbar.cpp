#include "progressbar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/log_builder.hpp"

namespace dorvane::progressbar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_width = 40;
constexpr auto k_tick = std::chrono::milliseconds(1000);

// Binary byte units: "512 B", "1.50 KiB".
std::string human_bytes(double n) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (n < 1024) {
        return fmt::format("{} B", static_cast<std::uint64_t>(n));
    }
    int unit = -1;
    while (n >= 1024 && unit < 5) {
        n /= 1024;
        ++unit;
    }
    return fmt::format("{:.2f} {}", n, units[unit]);
}

std::string hms(std::uint64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string short_duration(std::uint64_t seconds) {
    if (seconds < 60) {
        return fmt::format("{}s", seconds);
    }
    if (seconds < 3600) {
        return fmt::format("{}m", seconds / 60);
    }
    if (seconds < 86400) {
        return fmt::format("{}h", seconds / 3600);
    }
    return fmt::format("{}d", seconds / 86400);
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

class Bar {
public:
    Bar() : started_(Clock::now()) {
        redraw_ = std::jthread([this](std::stop_token stop) { redraw_loop(stop); });
    }

    void show(std::uint64_t total) {
        std::lock_guard lock(mutex_);
        step_ = total / 1000;
        length_ = total;
        visible_ = ::isatty(STDERR_FILENO) == 1;
        draw_locked();
    }

    void set_length(std::uint64_t length) {
        std::lock_guard lock(mutex_);
        length_ = length;
    }

    void increase_length(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        length_ += n;
    }

    void inc(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        position_ += n;
        if (position_ - drawn_position_ >= step_) {
            draw_locked();
        }
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        position_ = length_;
        draw_locked();
        if (on_screen()) {
            write_stderr("\n");
        }
        finished_ = true;
    }

    void println(std::string_view record) {
        std::unique_lock lock(mutex_);
        if (!on_screen()) {
            lock.unlock();
            app::log_builder::write_to_stderr(record);
            return;
        }
        std::string text = "\r\x1b[2K";
        text += record;
        text += '\n';
        text += render_locked();
        write_stderr(text);
    }

private:
    [[nodiscard]] bool on_screen() const { return visible_ && !finished_; }

    void redraw_loop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            tick_.wait_for(lock, stop, k_tick, [] { return false; });
            if (!stop.stop_requested()) {
                draw_locked();
            }
        }
    }

    void draw_locked() {
        if (!on_screen()) {
            return;
        }
        drawn_position_ = position_;
        write_stderr("\r\x1b[2K" + render_locked());
    }

    // "[{elapsed_precise}] {bar:40.cyan/blue} {bytes:>7}/{total_bytes:7} [{bytes_per_sec:7}] [{eta}]"
    [[nodiscard]] std::string render_locked() const {
        const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
        const double fraction =
            length_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(position_) / static_cast<double>(length_));
        const int done = static_cast<int>(fraction * k_width);
        std::string cells_done(static_cast<std::size_t>(done), '#');
        std::string cells_rest;
        if (done < k_width) {
            // Appended, not "#" + string: g++ 12 at -O3 warns (-Wrestrict) about the
            // operator's inlined copy.
            cells_rest.push_back('#');
            cells_rest.append(static_cast<std::size_t>(k_width - done - 1), '-');
        }
        const double rate = elapsed > 0 ? static_cast<double>(position_) / elapsed : 0.0;
        const std::uint64_t left = length_ > position_ ? length_ - position_ : 0;
        const auto eta = rate > 0 ? static_cast<std::uint64_t>(static_cast<double>(left) / rate) : 0;
        return fmt::format("[{}] \x1b[36m{}\x1b[34m{}\x1b[0m {:>7}/{:7} [{:7}] [{}]",
                           hms(static_cast<std::uint64_t>(elapsed)), cells_done, cells_rest,
                           human_bytes(static_cast<double>(position_)), human_bytes(static_cast<double>(length_)),
                           human_bytes(rate) + "/s", short_duration(eta));
    }

    std::mutex mutex_;
    std::condition_variable_any tick_;
    std::uint64_t position_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t step_ = 0;
    std::uint64_t drawn_position_ = 0;
    bool visible_ = false;
    bool finished_ = false;
    Clock::time_point started_;
    std::jthread redraw_;  // last: stopped and joined before the state above goes
};

MaybeProgressBar MaybeProgressBar::default_() {
    MaybeProgressBar bar;
    bar.bar_ = std::make_shared<Bar>();
    return bar;
}

void MaybeProgressBar::show_progress_bar(std::uint64_t total) const {
    if (bar_) bar_->show(total);
}
void MaybeProgressBar::set_length(std::uint64_t length) const {
    if (bar_) bar_->set_length(length);
}
void MaybeProgressBar::increase_length(std::uint64_t n) const {
    if (bar_) bar_->increase_length(n);
}
void MaybeProgressBar::inc(std::uint64_t n) const {
    if (bar_) bar_->inc(n);
}
void MaybeProgressBar::finish() const {
    if (bar_) bar_->finish();
}

void MaybeProgressBar::println(std::string_view record) const {
    if (bar_) {
        bar_->println(record);
    } else {
        app::log_builder::write_to_stderr(record);
    }
}

app::log_builder::LogBuilder MaybeProgressBar::attach(app::log_builder::LogBuilder builder) const {
    if (!bar_) {
        return builder;
    }
    return std::move(builder).with_output([bar = *this](std::string_view record) { bar.println(record); });
}

}  // namespace dorvane::progressbar
