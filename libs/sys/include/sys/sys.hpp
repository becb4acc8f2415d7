// Thin wrappers over the system calls the program makes.
//
// Each call is wrapped once here and returns an expected value whose error carries
// errno and the path concerned, so callers never read errno themselves. Interrupted
// calls are retried.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace sys {

using errors::IoError;
template <class T>
using Result = std::expected<T, IoError>;

// An owned file descriptor, closed when released.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

[[nodiscard]] Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
[[nodiscard]] Result<Fd> openat(int dir_fd, const std::filesystem::path& path, int flags, mode_t mode = 0);
// Closes explicitly, reporting the error that a destructor would have to swallow.
[[nodiscard]] Result<void> close(Fd fd, const std::filesystem::path& path = {});

// Reads up to buf.size() bytes; 0 at the end of the file.
[[nodiscard]] Result<std::size_t> read(int fd, std::span<std::byte> buf, const std::filesystem::path& path = {});
[[nodiscard]] Result<std::size_t> pread(int fd, std::span<std::byte> buf, std::uint64_t offset,
                                        const std::filesystem::path& path = {});
// Reads exactly buf.size() bytes or until the end; returns how many were read.
[[nodiscard]] Result<std::size_t> read_full(int fd, std::span<std::byte> buf, const std::filesystem::path& path = {});
[[nodiscard]] Result<void> write_all(int fd, std::span<const std::byte> buf, const std::filesystem::path& path = {});
[[nodiscard]] Result<void> pwrite_all(int fd, std::span<const std::byte> buf, std::uint64_t offset,
                                      const std::filesystem::path& path = {});
// Writes the pieces one after another with as few system calls as the kernel allows.
[[nodiscard]] Result<void> writev_all(int fd, std::span<const std::span<const std::byte>> pieces,
                                      const std::filesystem::path& path = {});

[[nodiscard]] Result<void> fsync(int fd, const std::filesystem::path& path = {});
// Writes back every dirty file and directory of the file system that holds `fd` and
// waits for it, reporting a write-back error met since `fd` was opened.
[[nodiscard]] Result<void> syncfs(int fd, const std::filesystem::path& path = {});
// Starts writing the file's dirty pages back without waiting: a hint, so that data
// goes to disk while other work goes on; nothing is durable before an fsync or syncfs.
void start_writeback(int fd);
// The same for `length` bytes from `offset`.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// The write-back of a file as it is written, one window at a time: a large file goes
// to disk while the rest of it is still arriving, instead of all at once at the sync
// that follows (the kernel itself starts only when a tenth of memory is dirty).
//
// With `drop_behind`, each window is also dropped from the page cache once it is on
// disk, two windows behind the one being written: a long file that nobody reads again
// soon (an archive) then keeps a few windows of cache pages, which the writer reuses
// while they are warm, instead of taking fresh pages for every byte, which on some
// machines costs several times as much in one run as in the next.
class WritebackWindows {
public:
    static constexpr std::uint64_t k_window = std::uint64_t{8} << 20;

    explicit WritebackWindows(int fd, bool drop_behind = false) : fd_(fd), drop_behind_(drop_behind) {}
    // `bytes` more were written at the end of what was written before.
    void written(std::uint64_t bytes);
    // Starts the write-back of the rest, for a file of at least a window; a smaller
    // one is left to the sync that follows, which writes many of them together.
    void finish();

private:
    int fd_;
    bool drop_behind_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t dropped_ = 0;
};
// Opens a directory and fsyncs it, so that entries made or renamed in it last.
[[nodiscard]] Result<void> fsync_dir(const std::filesystem::path& dir);
[[nodiscard]] Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] Result<void> unlink(const std::filesystem::path& path);
[[nodiscard]] Result<void> rmdir(const std::filesystem::path& path);
[[nodiscard]] Result<void> mkdir(const std::filesystem::path& path, mode_t mode);
[[nodiscard]] Result<void> symlink(const std::filesystem::path& target, const std::filesystem::path& link);
[[nodiscard]] Result<std::filesystem::path> readlink(const std::filesystem::path& path);
[[nodiscard]] Result<struct ::stat> stat(const std::filesystem::path& path);
[[nodiscard]] Result<struct ::stat> lstat(const std::filesystem::path& path);
[[nodiscard]] Result<struct ::stat> fstat(int fd, const std::filesystem::path& path = {});
// Takes an exclusive lock on the open file (flock) without waiting: false when another
// open file holds a lock on it. The lock lasts while any descriptor of this open file
// (a duplicate, one passed to another process) stays open.
[[nodiscard]] Result<bool> try_lock_exclusive(int fd, const std::filesystem::path& path = {});
// Sends `bytes` on a Unix socket, with `passed` (when not -1) as a descriptor the
// receiver gets a copy of; every byte is sent.
[[nodiscard]] Result<void> send_with_descriptor(int socket, std::span<const std::byte> bytes, int passed);
// Receives what is there on a Unix socket without waiting for more; the descriptors
// that came with it are appended to `passed`. 0 at the end, EAGAIN when nothing is
// there yet (on a non-blocking socket).
[[nodiscard]] Result<std::size_t> receive_with_descriptors(int socket, std::span<std::byte> buf,
                                                           std::vector<Fd>& passed);
[[nodiscard]] Result<void> chmod(const std::filesystem::path& path, mode_t mode);
[[nodiscard]] Result<void> ftruncate(int fd, std::uint64_t size, const std::filesystem::path& path = {});

// Reads a whole (small) file into memory.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);
// Writes a whole file durably: a temporary name beside it, fsync, rename, fsync of the directory.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                             mode_t mode = 0644);

}  // namespace sys
