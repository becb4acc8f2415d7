#include "fs_utils/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "sys/buffer_pool.hpp"
#include "sys/sys.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_copy_chunk = std::size_t{1} << 30;

// Errors of copy_file_range that only mean "not between these two files".
bool kernel_copy_unsupported(int code) {
    return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL || code == EBADF ||
           code == ETXTBSY || code == EPERM;
}

std::expected<std::uint64_t, errors::IoError> copy_with_buffer(int in, int out, std::uint64_t done,
                                                               const fs::path& from, const fs::path& to,
                                                               sys::WritebackWindows* writeback) {
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Lent for this file: most files of a data directory fit in it, and the buffers of
    // all the workers are one budget, whatever `--threads` is.
    const sys::BufferPool::Lease buffer = sys::BufferPool::copies().take();
    const std::span<std::byte> span = buffer.span();
    for (;;) {
        auto n = sys::read(in, span, from);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return done;
        }
        if (auto w = sys::write_all(out, span.first(*n), to); !w) {
            return std::unexpected(w.error());
        }
        done += *n;
        if (writeback != nullptr) {
            writeback->written(*n);
        }
    }
}

// Copies with the kernel's copy; with `writeback`, window by window, starting the
// write-back of each. With `stop_at_size` the copy ends once `expected_size` bytes are
// copied, without asking the kernel whether more follow.
std::expected<std::uint64_t, errors::IoError> copy_data(int in, int out, std::uint64_t expected_size,
                                                        const fs::path& from, const fs::path& to,
                                                        sys::WritebackWindows* writeback, bool stop_at_size) {
    const std::size_t chunk = writeback != nullptr ? sys::WritebackWindows::k_window : k_copy_chunk;
    std::uint64_t done = 0;
    for (;;) {
        if (stop_at_size && done >= expected_size && expected_size > 0) {
            return done;
        }
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            if (writeback != nullptr) {
                writeback->written(static_cast<std::uint64_t>(n));
            }
            continue;
        }
        if (n == 0) {
            // Some file systems answer 0 instead of an error when they cannot copy;
            // a file that should hold data and gave none is read the plain way.
            if (done == 0 && expected_size > 0) {
                return copy_with_buffer(in, out, 0, from, to, writeback);
            }
            return done;
        }
        if (errno == EINTR) {
            continue;
        }
        if (done == 0 && kernel_copy_unsupported(errno)) {
            return copy_with_buffer(in, out, 0, from, to, writeback);
        }
        return std::unexpected(errors::IoError(errno, to));
    }
}

// The source opened for reading, its status, and the destination created with the
// source's permission bits.
struct OpenedPair {
    sys::Fd in;
    sys::Fd out;
    struct ::stat status;
    mode_t mode = 0;       // the permission bits the destination is to have
    bool created = false;  // the destination is new: it was created with the permissions
};

// The process's file-creation mask as the kernel reports it, read once; none where it
// is not reported. (umask() cannot read it without changing it for other threads.)
std::optional<mode_t> creation_mask() {
    static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
        auto status = sys::read_file("/proc/self/status");
        if (!status) {
            return std::nullopt;
        }
        const auto at = status->find("\nUmask:");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    }();
    return mask;
}

// Creates the destination as a new file. Whatever already stands at its name (a link
// to a file elsewhere, another name of such a file, a FIFO) is never opened, followed
// or truncated: the copy fails with EEXIST naming it.
std::expected<sys::Fd, errors::IoError> open_destination(const fs::path& to, mode_t mode, bool& created) {
    auto out = sys::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    created = out.has_value();
    return out;
}

// The destination that `create` (mode → descriptor, telling whether the file is new)
// makes for a source whose status `st` was read as it was opened.
template <class Create>
std::expected<OpenedPair, errors::IoError> open_pair_with(sys::Fd in, const struct ::stat& st, const fs::path& from,
                                                          Create&& create) {
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(errors::IoError::other("the source is not a regular file", from));
    }
    bool created = false;
    mode_t mode = st.st_mode & 07777;
    auto out = create(mode, created);
    if (!out) {
        return std::unexpected(out.error());
    }
    return OpenedPair{std::move(in), std::move(*out), st, mode, created};
}

template <class Create>
std::expected<OpenedPair, errors::IoError> open_pair_with(sys::Fd in, const fs::path& from, Create&& create) {
    auto st = sys::fstat(in.get(), from);
    if (!st) {
        return std::unexpected(st.error());
    }
    return open_pair_with(std::move(in), *st, from, std::forward<Create>(create));
}

template <class Create>
std::expected<OpenedPair, errors::IoError> open_pair_with(const fs::path& from, Create&& create) {
    auto in = sys::open(from, O_RDONLY | O_NOCTTY);
    if (!in) {
        return std::unexpected(in.error());
    }
    return open_pair_with(std::move(*in), from, std::forward<Create>(create));
}

// The destination made new by path.
auto by_path(const fs::path& to) {
    return [&to](mode_t& mode, bool& created) { return open_destination(to, mode, created); };
}

// The destination made new beneath a tree's directory.
auto in_tree(TargetTree& target, const fs::path& relative) {
    return [&target, &relative](mode_t& mode, bool& created) {
        created = true;
        mode = target.file_mode(mode);
        return target.create_file(relative, mode);
    };
}

// Gives the destination the source's permission bits where its creation did not
// (the umask took some, or the file existed) and closes it, reporting what a
// destructor would swallow.
std::expected<void, errors::IoError> finish_destination(OpenedPair pair, const fs::path& to) {
    const mode_t mode = pair.mode;
    const auto mask = creation_mask();
    const bool given = pair.created && mask && (mode & (*mask | S_ISUID | S_ISGID | S_ISVTX)) == 0;
    if (!given && ::fchmod(pair.out.get(), mode) != 0) {
        return std::unexpected(errors::IoError(errno, to));
    }
    return sys::close(std::move(pair.out), to);
}

struct HashStateDeleter {
    void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
};

std::expected<HashedCopy, errors::IoError> copy_pair_hashed(std::expected<OpenedPair, errors::IoError> pair,
                                                            const fs::path& from, const fs::path& to,
                                                            FilePages* pages = nullptr) {
    if (!pair) {
        return std::unexpected(pair.error());
    }
    ::posix_fadvise(pair->in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<XXH64_state_t, HashStateDeleter> state(XXH64_createState());
    XXH64_reset(state.get(), 0);
    // Every file, large ones too, is written on the worker through the page cache,
    // its windows started on their way to disk as it grows: measured against writes
    // past the cache handed to writing threads, this made a backup of large files
    // faster and held no pieces in flight at all, and the final sync finds little left.
    // Lent for this file: most files of a data directory fit in it, and the buffers of
    // all the workers are one budget, whatever `--threads` is.
    const sys::BufferPool::Lease buffer = sys::BufferPool::copies().take();
    const std::span<std::byte> span = buffer.span();
    HashedCopy copied;
    sys::WritebackWindows writeback(pair->out.get());
    for (;;) {
        auto n = sys::read(pair->in.get(), span, from);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        XXH64_update(state.get(), span.data(), *n);
        if (pages != nullptr) {
            pages->read(pair->in.get(), copied.bytes, span.first(*n));
        }
        if (auto w = sys::write_all(pair->out.get(), span.first(*n), to); !w) {
            return std::unexpected(w.error());
        }
        copied.bytes += *n;
        writeback.written(*n);
    }
    copied.digest = XXH64_digest(state.get());
    writeback.finish();
    if (auto finished = finish_destination(std::move(*pair), to); !finished) {
        return std::unexpected(finished.error());
    }
    return copied;
}

}  // namespace

std::expected<HashedCopy, errors::IoError> copy_file_hashed(const fs::path& from, const fs::path& to) {
    return copy_pair_hashed(open_pair_with(from, by_path(to)), from, to);
}

std::expected<HashedCopy, errors::IoError> copy_file_hashed(const fs::path& from, TargetTree& target,
                                                            const fs::path& relative, FilePages* pages) {
    return copy_pair_hashed(open_pair_with(from, in_tree(target, relative)), from, target.root() / relative, pages);
}

namespace {

std::expected<std::uint64_t, errors::IoError> copy_pair(std::expected<OpenedPair, errors::IoError> pair,
                                                        const fs::path& from, const fs::path& to,
                                                        CopyOptions options) {
    if (!pair) {
        return std::unexpected(pair.error());
    }
    std::optional<sys::WritebackWindows> writeback;
    if (options.start_writeback) {
        writeback.emplace(pair->out.get());
    }
    auto copied = copy_data(pair->in.get(), pair->out.get(), static_cast<std::uint64_t>(pair->status.st_size), from,
                            to, writeback ? &*writeback : nullptr, options.fixed_source);
    if (!copied) {
        return copied;
    }
    if (writeback) {
        writeback->finish();
    }
    if (auto finished = finish_destination(std::move(*pair), to); !finished) {
        return std::unexpected(finished.error());
    }
    return copied;
}

}  // namespace

std::expected<std::uint64_t, errors::IoError> copy_file_contents(const fs::path& from, const fs::path& to,
                                                                 CopyOptions options) {
    return copy_pair(open_pair_with(from, by_path(to)), from, to, options);
}

std::expected<std::uint64_t, errors::IoError> copy_file_contents(sys::Fd source, const fs::path& from,
                                                                 const fs::path& to, CopyOptions options) {
    return copy_pair(open_pair_with(std::move(source), from, by_path(to)), from, to, options);
}

std::expected<std::uint64_t, errors::IoError> copy_file_contents(sys::Fd source, const struct ::stat& status,
                                                                 const fs::path& from, TargetTree& target,
                                                                 const fs::path& relative, CopyOptions options) {
    return copy_pair(open_pair_with(std::move(source), status, from, in_tree(target, relative)), from,
                     target.root() / relative, options);
}

std::expected<std::uint64_t, errors::IoError> copy_file_contents(const fs::path& from, TargetTree& target,
                                                                 const fs::path& relative, CopyOptions options) {
    return copy_pair(open_pair_with(from, in_tree(target, relative)), from, target.root() / relative, options);
}

}  // namespace dorvane::fs_utils
