/*
 * Wraps POSIX file and socket calls so that most return a Result: the value, or an IoError with
 * errno and the path. Fd owns a descriptor and closes it when destroyed, while functions taking an
 * int only borrow it. On top of the single calls sit loops that finish partial transfers:
 * write_all() goes through writev_all(), and read_file() repeats read(). write_file_atomic() joins
 * open, write, fsync, close, rename and a directory fsync in that order. WritebackWindows starts
 * disk writes while a long sequential write is still going on.
 */
#include "sys/sys.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace sys {

namespace fs = std::filesystem;

namespace {

// Reads errno, so no other call may come between the failure and this one.
IoError last(const fs::path& path) { return IoError(errno, path); }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Leaves other at -1, so that just one object closes the descriptor.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<Fd> open(const fs::path& path, int flags, mode_t mode) {
    for (;;) {
        // O_CLOEXEC is added to whatever flags the caller passes, so a program started by exec
        // does not inherit the descriptor.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            return Fd(fd);
        }
        if (errno != EINTR) {
            return std::unexpected(last(path));
        }
    }
}

Result<Fd> openat(int dir_fd, const fs::path& path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            return Fd(fd);
        }
        if (errno != EINTR) {
            return std::unexpected(last(path));
        }
    }
}

Result<void> close(Fd fd, const fs::path& path) {
    // Released first, so that the destructor of fd does not close the number a second time. EINTR
    // counts as success: Linux has already freed the descriptor, and a retry could close one that
    // another thread has just opened.
    const int raw = fd.release();
    if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) {
        return std::unexpected(last(path));
    }
    return {};
}

// May return fewer bytes than asked for; zero means the end of the file or an empty buf.
Result<std::size_t> read(int fd, std::span<std::byte> buf, const fs::path& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(last(path));
        }
    }
}

Result<std::size_t> pread(int fd, std::span<std::byte> buf, std::uint64_t offset, const fs::path& path) {
    for (;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(last(path));
        }
    }
}

// A count below buf.size() means that the input ended, which is not an error. When a read fails,
// the count of bytes already read is lost.
Result<std::size_t> read_full(int fd, std::span<std::byte> buf, const fs::path& path) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = read(fd, buf.subspan(done), path);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        done += *n;
    }
    return done;
}

Result<void> writev_all(int fd, std::span<const std::span<const std::byte>> pieces, const fs::path& path) {
    constexpr std::size_t k_max_pieces = 64;  // well below IOV_MAX
    std::array<::iovec, k_max_pieces> iov{};
    std::size_t next = 0;      // the first piece not yet in `iov`
    std::size_t skip = 0;      // bytes of pieces[next] already written
    while (next < pieces.size()) {
        std::size_t count = 0;
        for (std::size_t i = next; i < pieces.size() && count < k_max_pieces; ++i) {
            // Only the first piece can be partly written; the others start at zero. Pieces with
            // nothing left are not put into iov.
            const std::size_t from = i == next ? skip : 0;
            if (pieces[i].size() > from) {
                iov[count++] = ::iovec{const_cast<std::byte*>(pieces[i].data() + from), pieces[i].size() - from};
            }
        }
        // The scan went through to the end, so only empty pieces remain.
        if (count == 0) {
            return {};
        }
        const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last(path));
        }
        // No progress on non-empty input could repeat forever, so it becomes EIO.
        if (n == 0) {
            return std::unexpected(IoError(EIO, path));
        }
        auto left = static_cast<std::size_t>(n);
        // Turns the byte count into a new place. With pieces of 10, 20 and 5 bytes and n = 15, the
        // first is used up, left becomes 5, and skip = 5 makes the next call start inside the
        // second. Empty pieces are passed over too.
        while (next < pieces.size() && left >= pieces[next].size() - skip) {
            left -= pieces[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return {};
}

Result<void> write_all(int fd, std::span<const std::byte> buf, const fs::path& path) {
    const std::span<const std::byte> pieces[] = {buf};
    return writev_all(fd, pieces, path);
}

// Leaves the file position of fd alone, as pwrite does; offset moves along with what has been
// written.
Result<void> pwrite_all(int fd, std::span<const std::byte> buf, std::uint64_t offset, const fs::path& path) {
    while (!buf.empty()) {
        const ssize_t n = ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last(path));
        }
        if (n == 0) {
            return std::unexpected(IoError(EIO, path));
        }
        buf = buf.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> fsync(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) {
        return std::unexpected(last(path));
    }
    return {};
}

// Flushes the whole file system that holds fd, not just the one file.
Result<void> syncfs(int fd, const fs::path& path) {
    if (::syncfs(fd) != 0) {
        return std::unexpected(last(path));
    }
    return {};
}

// A length of zero means up to the end of the file. This only starts the writes: errors are
// dropped, and durability still needs an fsync.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// To be called after the bytes have been written in sequence. Writeback has been started below
// started_, and the bytes from there to written_ are not yet submitted. With drop_behind_, the
// kernel has been asked to drop the cached pages below dropped_.
void WritebackWindows::written(std::uint64_t bytes) {
    written_ += bytes;
    if (written_ - started_ >= k_window) {
        (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                                SYNC_FILE_RANGE_WRITE);
        // The window before the last one started has had a window's time to reach
        // the disk: waiting for it seldom waits.
        if (drop_behind_ && started_ >= dropped_ + 2 * k_window) {
            // With a window of W, dropped_ = 0 and started_ = 2W, the range is 0 to W, and W to 2W
            // stays cached. The wait comes before POSIX_FADV_DONTNEED because that does not
            // discard dirty pages.
            const auto from = static_cast<off_t>(dropped_);
            const auto length = static_cast<off_t>(started_ - k_window - dropped_);
            (void)::sync_file_range(fd_, from, length,
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            (void)::posix_fadvise(fd_, from, length, POSIX_FADV_DONTNEED);
            dropped_ = started_ - k_window;
        }
        started_ = written_;
    }
}

// Submits the tail that did not fill a window; a second call without new bytes does nothing.
void WritebackWindows::finish() {
    // A file shorter than a window is left to the caller's sync, which writes many
    // such files together: a call per small file costs more than it saves.
    if (written_ > started_ && written_ >= k_window) {
        (void)::sync_file_range(fd_, static_cast<off_t>(started_), 0, SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
}

// Makes creations, renames and removals in dir durable; an fsync of the file alone need not cover
// its directory entry.
Result<void> fsync_dir(const fs::path& dir) {
    auto fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return fsync(fd->get(), dir);
}

Result<void> rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(last(from));
    }
    return {};
}

Result<void> unlink(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected(last(path));
    }
    return {};
}

Result<void> rmdir(const fs::path& path) {
    if (::rmdir(path.c_str()) != 0) {
        return std::unexpected(last(path));
    }
    return {};
}

// False means that another open file description holds the lock, an expected outcome and not an
// error. The lock belongs to the open file description, so duplicates of fd share it, and it lasts
// until it is unlocked or the last of them is closed.
Result<bool> try_lock_exclusive(int fd, const fs::path& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            return std::unexpected(last(path));
        }
    }
}

// The kernel sends a duplicate, so passed stays open and still belongs to the caller.
Result<void> send_with_descriptor(int socket, std::span<const std::byte> bytes, int passed) {
    // The descriptor rides on the first piece; the rest follows as plain bytes.
    alignas(struct ::cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    std::size_t done = 0;
    // A negative passed means that there is no descriptor to send.
    bool descriptor_sent = passed < 0;
    while (done < bytes.size() || !descriptor_sent) {
        ::iovec piece{const_cast<std::byte*>(bytes.data() + done), bytes.size() - done};
        ::msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        if (!descriptor_sent) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            ::cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into EPIPE, where SIGPIPE could end the process.
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last({}));
        }
        // The descriptor went with the bytes just accepted; attaching it again would give the
        // receiver a second copy.
        descriptor_sent = true;
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Received descriptors are appended to passed, which owns them from then on; what it held before
// stays.
Result<std::size_t> receive_with_descriptors(int socket, std::span<std::byte> buf, std::vector<Fd>& passed) {
    alignas(struct ::cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 16)> control{};
    for (;;) {
        ::iovec piece{buf.data(), buf.size()};
        ::msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        // recvmsg overwrites the control length, so the message is built afresh for each try.
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // Close-on-exec is set as the descriptors arrive, so a fork and exec on another thread
        // cannot inherit them in between.
        const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last({}));
        }
        for (::cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            // cmsg_len counts the header as well: where CMSG_LEN(0) is 16, a length of 24 gives
            // (24 - 16) / 4 = 2 descriptors.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                // Copied bytewise, as CMSG_DATA need not be aligned for an int.
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                passed.emplace_back(fd);
            }
        }
        return static_cast<std::size_t>(n);
    }
}

Result<void> mkdir(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) {
        return std::unexpected(last(path));
    }
    return {};
}

// The target is stored as given and need not exist; an error names the link.
Result<void> symlink(const fs::path& target, const fs::path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return std::unexpected(last(link));
    }
    return {};
}

Result<fs::path> readlink(const fs::path& path) {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
        return std::unexpected(last(path));
    }
    // readlink writes no terminating zero; the returned length alone marks the end.
    buf.resize(static_cast<std::size_t>(n));
    return fs::path(buf);
}

// Follows symlinks, so a dangling one gives ENOENT; lstat() describes the link itself.
Result<struct ::stat> stat(const fs::path& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(last(path));
    }
    return st;
}

Result<struct ::stat> lstat(const fs::path& path) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(last(path));
    }
    return st;
}

Result<struct ::stat> fstat(int fd, const fs::path& path) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(last(path));
    }
    return st;
}

Result<void> chmod(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        return std::unexpected(last(path));
    }
    return {};
}

// Growing a file this way fills the new part with zero bytes.
Result<void> ftruncate(int fd, std::uint64_t size, const fs::path& path) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return std::unexpected(last(path));
    }
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    auto fd = open(path, O_RDONLY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    // Grown by what is read and not sized from stat, so files that report a size of zero, as many
    // in /proc do, are read too.
    std::string out;
    std::byte buf[65536];
    for (;;) {
        auto n = read(fd->get(), buf, path);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, mode_t mode) {
    fs::path tmp = path;
    // Placed beside the target, because rename cannot cross file systems: "a/conf" is written as
    // "a/conf.tmp" first.
    tmp += ".tmp";
    auto fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto written = write_all(fd->get(), std::as_bytes(std::span(content.data(), content.size())), tmp);
    if (written) {
        // The data must reach the disk before the rename; otherwise a crash could leave the new
        // name on an empty or partial file.
        written = fsync(fd->get(), tmp);
    }
    if (written) {
        written = close(std::move(*fd), tmp);
    }
    if (written) {
        written = sys::rename(tmp, path);
    }
    // One of the steps up to the rename failed, so path has not been replaced and only the
    // temporary file is removed.
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    // A bare file name has no parent path and lies in the working directory. Syncing the directory
    // makes the rename itself durable; if that fails, an error is returned although path already
    // names the new file.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return fsync_dir(dir);
}

}  // namespace sys
