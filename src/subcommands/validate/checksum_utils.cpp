#include "subcommands/validate/checksum_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fs_utils/backup_entries.hpp"
#include "fs_utils/error.hpp"
#include "logging/logging.hpp"
#include "sys/buffer_pool.hpp"
#include "sys/read_ahead.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"
#include "walk/parallel.hpp"

namespace dorvane::subcommands::validate::checksum_utils {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "dorvane::subcommands::validate::checksum_utils";

struct StateDeleter {
    void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
};

// A backup's walk that checks each entry as it is handed out, in walk order: the first
// entry that is not a regular file or a directory where the layout allows it ends the
// walk, so it is the one named whichever worker runs first, and nothing below it is
// handed out.
class CheckedWalk {
public:
    explicit CheckedWalk(const fs::path& dir) : walker_(dir, walk::Options{.follow_root_links = false}) {}

    [[nodiscard]] std::optional<walk::Item> next() {
        if (refused_) {
            return std::nullopt;
        }
        auto item = walker_.next();
        if (item && *item && !fs_utils::allowed_backup_entry((*item)->relative, (*item)->type)) {
            refused_ = fs_utils::refused_backup_entry(**item);
            return std::nullopt;
        }
        return item;
    }
    // The entry that ended the walk, if one did.
    [[nodiscard]] std::optional<common_errors::Error> refused() const { return refused_; }

private:
    walk::Walker walker_;
    std::optional<common_errors::Error> refused_;
};

}  // namespace

std::expected<std::uint64_t, common_errors::Error> file_digest(const fs::path& dir, const fs::path& path,
                                                                const progressbar::MaybeProgressBar& progress) {
    auto file = fs_utils::open_backup_file_with_status(dir, path, O_RDONLY);
    if (!file) {
        return std::unexpected(std::move(file).error());
    }
    // A buffer of the process's copies, lent for this file: the copy that follows the
    // check takes the same buffers instead of finding a buffer per thread still held.
    const sys::BufferPool::Lease lease = sys::BufferPool::copies().take();
    const std::span<std::byte> buffer = lease.span();
    std::unique_ptr<XXH64_state_t, StateDeleter> state(XXH64_createState());
    XXH64_reset(state.get(), 0);
    // The file is read up to the length it had when opened (a read that finds nothing
    // more ends it sooner); only a file longer than one read is read ahead harder, and
    // a large one (an archive) with many reads in flight.
    const auto size = static_cast<std::uint64_t>(file->status.st_size);
    if (size > buffer.size()) {
        ::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    sys::ReadAhead ahead(file->fd.get(), 0, size);
    std::uint64_t length = 0;
    while (length < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - length));
        auto n = read_with_retry(file->fd.get(), buffer.first(want));
        if (!n) {
            return std::unexpected(common_errors::read_file(path, errors::IoError(n.error().code(), path)));
        }
        if (*n == 0) {
            break;
        }
        length += *n;
        ahead.reached(length);
        XXH64_update(state.get(), buffer.data(), *n);
    }
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "Processing file {}", errors::path_text(path));
    }
    progress.inc(length);
    return XXH64_digest(state.get());
}

std::uint64_t combine_digests(std::vector<std::uint64_t>& digests) {
    std::sort(digests.begin(), digests.end());
    std::vector<unsigned char> words(digests.size() * 8);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        for (std::size_t b = 0; b < 8; ++b) {
            words[i * 8 + b] = static_cast<unsigned char>(digests[i] >> (8 * b));
        }
    }
    return XXH64(words.data(), words.size(), 0);
}

std::expected<std::size_t, errors::IoError> read_with_retry(int fd, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(errors::IoError(errno));
        }
    }
}

std::expected<std::uint64_t, common_errors::Error> dir_checksum(const fs::path& dir,
                                                                const progressbar::MaybeProgressBar& progress) {
    std::mutex digests_mutex;
    std::vector<std::uint64_t> digests;
    CheckedWalk walk(dir);
    auto walked = walk::for_each(
        walk,
        [&](const walk::Item& item) -> std::expected<void, common_errors::Error> {
            if (!item) {
                return std::unexpected(fs_utils::common_wd_error(item.error()));
            }
            std::uint64_t digest = k_empty_digest;
            if (item->is_file()) {
                auto file = file_digest(dir, item->path, progress);
                if (!file) {
                    return std::unexpected(std::move(file).error());
                }
                digest = *file;
            }
            std::lock_guard lock(digests_mutex);
            digests.push_back(digest);
            return {};
        },
        walk::Mode::Parallel);
    if (!walked) {
        return std::unexpected(std::move(walked).error());
    }
    if (auto refused = walk.refused()) {
        return std::unexpected(std::move(*refused));
    }
    return combine_digests(digests);
}

std::expected<std::uint64_t, common_errors::Error> backup_checksum(const fs::path& dir,
                                                                   const progressbar::MaybeProgressBar& progress,
                                                                   std::optional<std::uint64_t> length,
                                                                   const std::string& identifier) {
    if (!length || !progress.present()) {
        return dir_checksum(dir, progressbar::MaybeProgressBar::empty());
    }
    progress.start_phase(tolmen::Tolmen::tolmen("progress_checksum", {{"identifier", identifier}}), *length);
    auto checksum = dir_checksum(dir, progress);
    if (checksum) {
        progress.finish();
    }
    return checksum;
}

}  // namespace dorvane::subcommands::validate::checksum_utils
