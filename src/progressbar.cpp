#include "progressbar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/log_builder.hpp"
#include "catalog/backup.hpp"
#include "terminal.hpp"

namespace dorvane::progressbar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_width = 40;
constexpr auto k_tick = std::chrono::milliseconds(1000);
// Progress redraws the bar at most this often: a terminal shown thousands of frames a
// second flickers, and the writes cost the copy time.
constexpr auto k_min_redraw_interval = std::chrono::milliseconds(100);
// A rate, and with it an estimate of the time left, is shown once the bar has been
// advancing for this long; before that it would be a guess.
constexpr auto k_rate_after = std::chrono::seconds(1);
constexpr std::string_view k_spinner = "|/-\\";

std::string human_bytes(std::uint64_t n) { return catalog::backup::Size{n}.to_string(); }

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

    void show(std::optional<std::uint64_t> total) {
        std::lock_guard lock(mutex_);
        total_known_ = total.has_value();
        length_ = total.value_or(0);
        step_ = length_ / 1000;
        visible_ = ::isatty(STDERR_FILENO) == 1;
        colour_ = terminal::takes_colour(STDERR_FILENO);
        shown_at_ = Clock::now();
        shown_position_ = position_;
        draw_locked(true);
    }

    // Leaves the line of a shown phase with its last state and starts a new line for
    // the next one, counted from 0 and named by `label`.
    void start_phase(std::string label, std::optional<std::uint64_t> total) {
        {
            std::lock_guard lock(mutex_);
            end_line_locked();
            position_ = 0;
            drawn_position_ = 0;
            finished_ = false;
            label_ = std::move(label);
        }
        show(total);
    }

    // Leaves the bar as it stands and draws it no more: the lines that follow (an
    // error, a cancellation) are the last ones on the screen.
    void abandon() {
        std::lock_guard lock(mutex_);
        end_line_locked();
        finished_ = true;
    }

    void set_length(std::uint64_t length) {
        std::lock_guard lock(mutex_);
        length_ = length;
    }

    [[nodiscard]] std::uint64_t position() {
        std::lock_guard lock(mutex_);
        return position_;
    }

    void increase_length(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        length_ += n;
    }

    void inc(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        position_ += n;
        if (position_ - drawn_position_ >= step_) {
            draw_locked(false);
        }
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        if (total_known_) {
            // An estimated total (a streamed backup's) can fall short of the bytes done.
            length_ = std::max(length_, position_);
            position_ = length_;
        }
        end_line_locked();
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
        text += render_locked(Clock::now());
        write_stderr(text);
    }

private:
    [[nodiscard]] bool on_screen() const { return visible_ && !finished_; }

    // The shown line, drawn once more as it stands and ended.
    void end_line_locked() {
        if (on_screen()) {
            draw_locked(true);
            write_stderr("\n");
        }
    }

    void redraw_loop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            tick_.wait_for(lock, stop, k_tick, [] { return false; });
            if (!stop.stop_requested()) {
                draw_locked(false);
            }
        }
    }

    // Draws unless `force` is off and the last draw was less than the minimum
    // interval ago.
    void draw_locked(bool force) {
        if (!on_screen()) {
            return;
        }
        const auto now = Clock::now();
        if (!force && now - drawn_at_ < k_min_redraw_interval) {
            return;
        }
        drawn_at_ = now;
        drawn_position_ = position_;
        ++frames_;
        write_stderr("\r\x1b[2K" + render_locked(now));
    }

    // With a known total:
    //   "[{elapsed_precise}] {bar:40.cyan/blue} {bytes:>7}/{total_bytes:7} [{bytes_per_sec:7}] [{eta}]"
    // with the rate and the time left only once there is a rate. With the total
    // unknown, a spinner and the bytes done in place of the bar and the total.
    [[nodiscard]] std::string render_locked(Clock::time_point now) const {
        const auto elapsed = static_cast<std::uint64_t>(std::chrono::duration<double>(now - started_).count());
        const double advancing = std::chrono::duration<double>(now - shown_at_).count();
        std::optional<double> rate;
        if (now - shown_at_ >= k_rate_after && position_ > shown_position_) {
            rate = static_cast<double>(position_ - shown_position_) / advancing;
        }
        std::string rate_text;
        if (rate) {
            rate_text = fmt::format(" [{:>7}]", human_bytes(static_cast<std::uint64_t>(*rate)) + "/s");
        }
        const std::string label = label_.empty() ? std::string() : label_ + " ";
        if (!total_known_) {
            return fmt::format("{}[{}] {} {:>7}{}", label, hms(elapsed), k_spinner[frames_ % k_spinner.size()],
                               human_bytes(position_), rate_text);
        }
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
        std::string cells;
        if (colour_) {
            cells = fmt::format("\x1b[36m{}\x1b[34m{}\x1b[0m", cells_done, cells_rest);
        } else {
            cells = cells_done + cells_rest;
        }
        std::string eta_text;
        if (rate) {
            const std::uint64_t left = length_ > position_ ? length_ - position_ : 0;
            eta_text = fmt::format(" [{}]", short_duration(static_cast<std::uint64_t>(static_cast<double>(left) / *rate)));
        }
        return fmt::format("{}[{}] {} {:>7}/{:7}{}{}", label, hms(elapsed), cells, human_bytes(position_),
                           human_bytes(length_), rate_text, eta_text);
    }

    std::mutex mutex_;
    std::condition_variable_any tick_;
    std::uint64_t position_ = 0;
    std::uint64_t length_ = 0;
    bool total_known_ = true;
    std::uint64_t step_ = 0;
    std::uint64_t drawn_position_ = 0;
    std::uint64_t shown_position_ = 0;
    std::uint64_t frames_ = 0;
    bool visible_ = false;
    bool colour_ = false;
    bool finished_ = false;
    std::string label_;
    Clock::time_point started_;
    Clock::time_point shown_at_;
    Clock::time_point drawn_at_;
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
void MaybeProgressBar::show_spinner() const {
    if (bar_) bar_->show(std::nullopt);
}
void MaybeProgressBar::start_phase(std::string label, std::optional<std::uint64_t> total) const {
    if (bar_) bar_->start_phase(std::move(label), total);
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
std::uint64_t MaybeProgressBar::position() const { return bar_ ? bar_->position() : 0; }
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

namespace {

// The bar the logger prints through, for the ending of the program.
std::mutex attached_mutex;
std::weak_ptr<Bar> attached;

}  // namespace

void abandon_attached() {
    std::shared_ptr<Bar> bar;
    {
        std::lock_guard lock(attached_mutex);
        bar = attached.lock();
    }
    if (bar) {
        bar->abandon();
    }
}

app::log_builder::LogBuilder MaybeProgressBar::attach(app::log_builder::LogBuilder builder) const {
    if (!bar_) {
        return builder;
    }
    {
        std::lock_guard lock(attached_mutex);
        attached = bar_;
    }
    return std::move(builder).with_output([bar = *this](std::string_view record) { bar.println(record); });
}

}  // namespace dorvane::progressbar
