#include "sys/splice.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sys {

namespace fs = std::filesystem;

namespace {

// The pipe through which a thread splices what it writes; opened at its first use,
// closed with the thread. `broken` once a pipe cannot be made or filled: from then
// on the thread writes as pwrite does.
struct SplicePipe {
    static constexpr int k_size = 1 << 20;
    int read = -1;
    int write = -1;
    bool broken = false;
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() { close(); }
    void close() {
        if (read >= 0) {
            ::close(read);
            ::close(write);
        }
        read = write = -1;
    }
    bool ready() {
        if (read >= 0 || broken) {
            return !broken;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            broken = true;
            return false;
        }
        read = fds[0];
        write = fds[1];
        (void)::fcntl(write, F_SETPIPE_SZ, k_size);  // a smaller pipe takes more calls, no more
        return true;
    }
};

thread_local SplicePipe splice_pipe;

// A file system that refuses a splice refuses every one: once one is refused, the
// process writes from memory without asking again, on every thread.
std::atomic<bool> refused{false};
std::atomic<std::size_t> refusals{0};

}  // namespace

std::size_t splice_refusals() { return refusals.load(std::memory_order_relaxed); }

Result<void> pwrite_spliced(int fd, std::span<const std::byte> buf, std::uint64_t offset, const fs::path& path) {
    SplicePipe& pipe = splice_pipe;
    while (!buf.empty()) {
        if (refused.load(std::memory_order_relaxed) || !pipe.ready()) {
            return pwrite_all(fd, buf, offset, path);
        }
        // The pipe starts empty: as much as it holds goes in without waiting.
        struct ::iovec piece {const_cast<std::byte*>(buf.data()), buf.size()};
        const ssize_t given = ::vmsplice(pipe.write, &piece, 1, SPLICE_F_NONBLOCK);
        if (given <= 0) {
            if (given < 0 && errno == EINTR) {
                continue;
            }
            pipe.broken = true;
            pipe.close();
            continue;
        }
        auto left = static_cast<std::size_t>(given);
        while (left > 0) {
            auto at = static_cast<loff_t>(offset);
            const ssize_t n = ::splice(pipe.read, nullptr, fd, &at, left, SPLICE_F_MOVE);
            if (n > 0) {
                left -= static_cast<std::size_t>(n);
                buf = buf.subspan(static_cast<std::size_t>(n));
                offset += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            const int error = n < 0 ? errno : EIO;
            // What the pipe still holds is dropped with it; the rest of `buf` is written
            // from memory when the file takes no splice, else the error is the write's.
            pipe.close();
            if (error != EINVAL) {
                return std::unexpected(IoError(error, path));
            }
            refusals.fetch_add(1, std::memory_order_relaxed);
            refused.store(true, std::memory_order_relaxed);
            return pwrite_all(fd, buf, offset, path);
        }
    }
    return {};
}

}  // namespace sys
