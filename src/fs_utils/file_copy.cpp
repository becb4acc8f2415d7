#include "fs_utils/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "fs_utils/paths.hpp"
#include "logging/logging.hpp"
#include "sys/sys.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::fs_utils {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "dorvane::fs_utils";
constexpr std::size_t k_copy_chunk = std::size_t{1} << 30;
constexpr std::size_t k_buffer_size = std::size_t{1} << 20;

// Errors of copy_file_range that only mean "not between these two files".
bool kernel_copy_unsupported(int code) {
    return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL || code == EBADF ||
           code == ETXTBSY || code == EPERM;
}

std::expected<std::uint64_t, errors::IoError> copy_with_buffer(int in, int out, std::uint64_t done,
                                                               const fs::path& from, const fs::path& to,
                                                               sys::WritebackWindows* writeback) {
    thread_local std::unique_ptr<std::byte[]> buffer;
    if (!buffer) {
        buffer = std::make_unique<std::byte[]>(k_buffer_size);
    }
    const std::span<std::byte> span(buffer.get(), k_buffer_size);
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
// write-back of each.
std::expected<std::uint64_t, errors::IoError> copy_data(int in, int out, std::uint64_t expected_size,
                                                        const fs::path& from, const fs::path& to,
                                                        sys::WritebackWindows* writeback) {
    const std::size_t chunk = writeback != nullptr ? sys::WritebackWindows::k_window : k_copy_chunk;
    std::uint64_t done = 0;
    for (;;) {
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
};

std::expected<OpenedPair, errors::IoError> open_pair(sys::Fd in, const fs::path& from, const fs::path& to) {
    auto st = sys::fstat(in.get(), from);
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(errors::IoError::other("the source is not a regular file", from));
    }
    auto out = sys::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, st->st_mode & 07777);
    if (!out) {
        return std::unexpected(out.error());
    }
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return OpenedPair{std::move(in), std::move(*out), *st};
}

std::expected<OpenedPair, errors::IoError> open_pair(const fs::path& from, const fs::path& to) {
    auto in = sys::open(from, O_RDONLY | O_NOCTTY);
    if (!in) {
        return std::unexpected(in.error());
    }
    return open_pair(std::move(*in), from, to);
}

// Gives the destination the source's permission bits (creation applied the umask)
// and closes it, reporting what a destructor would swallow.
std::expected<void, errors::IoError> finish_destination(OpenedPair pair, const fs::path& to) {
    if (::fchmod(pair.out.get(), pair.status.st_mode & 07777) != 0) {
        return std::unexpected(errors::IoError(errno, to));
    }
    return sys::close(std::move(pair.out), to);
}

struct HashStateDeleter {
    void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
};

}  // namespace

std::expected<HashedCopy, errors::IoError> copy_file_hashed(const fs::path& from, const fs::path& to) {
    auto pair = open_pair(from, to);
    if (!pair) {
        return std::unexpected(pair.error());
    }
    thread_local std::unique_ptr<std::byte[]> buffer;
    if (!buffer) {
        buffer = std::make_unique<std::byte[]>(k_buffer_size);
    }
    const std::span<std::byte> span(buffer.get(), k_buffer_size);
    const std::unique_ptr<XXH64_state_t, HashStateDeleter> state(XXH64_createState());
    XXH64_reset(state.get(), 0);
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

namespace {

std::expected<std::uint64_t, errors::IoError> copy_pair(std::expected<OpenedPair, errors::IoError> pair,
                                                        const fs::path& from, const fs::path& to,
                                                        bool start_writeback) {
    if (!pair) {
        return std::unexpected(pair.error());
    }
    std::optional<sys::WritebackWindows> writeback;
    if (start_writeback) {
        writeback.emplace(pair->out.get());
    }
    auto copied = copy_data(pair->in.get(), pair->out.get(), static_cast<std::uint64_t>(pair->status.st_size), from,
                            to, writeback ? &*writeback : nullptr);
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
                                                                 bool start_writeback) {
    return copy_pair(open_pair(from, to), from, to, start_writeback);
}

std::expected<std::uint64_t, errors::IoError> copy_file_contents(sys::Fd source, const fs::path& from,
                                                                 const fs::path& to, bool start_writeback) {
    return copy_pair(open_pair(std::move(source), from, to), from, to, start_writeback);
}

std::expected<std::uint64_t, Error> copy_file(const fs::path& file, const fs::path& root, const fs::path& target,
                                              const progressbar::MaybeProgressBar& progress) {
    const std::optional<fs::path> relative = strip_root(file, root);
    if (!relative) {
        return std::unexpected(common_error(common_errors::prefix_error(file, root)));
    }
    const fs::path destination = target / *relative;
    const fs::path parent = destination.parent_path();
    if (relative->empty() || parent.empty()) {
        return std::unexpected(common_error(common_errors::parent_dir_not_found(destination)));
    }
    if (logging::enabled(logging::Level::Debug)) {
        logging::debug(k_log_target, "{}",
                       tolmen::Tolmen::tolmen("copying_file_msg", {{"file_path", errors::path_text(file)}}));
    }
    if (auto made = make_dirs(parent, 0777); !made) {
        return std::unexpected(common_error(common_errors::make_dir_error(parent, made.error())));
    }
    auto copied = copy_file_contents(file, destination);
    if (!copied) {
        return std::unexpected(common_error(common_errors::copy_file_error(file, destination, copied.error())));
    }
    progress.inc(*copied);
    return *copied;
}

}  // namespace dorvane::fs_utils
