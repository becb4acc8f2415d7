// Writing a process's memory into a file through a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "sys/sys.hpp"

namespace sys {

// Writes all of `buf` at `offset` of `fd` as `pwrite_all` does, but hands the pages
// of `buf` to the kernel through a pipe of the calling thread (vmsplice, then splice
// into the file), so that the kernel copies them into the page cache from its own
// mapping of them: on the virtual machines measured, a
// copy from the process's memory into the page cache ran at a fraction of that speed.
// Where the file takes no splice (or pipes fail), it writes as `pwrite_all` does;
// after the first refused splice (EINVAL) every later call of the process does, on
// every thread, rather than be refused again for each piece.
// `buf` is not changed by the call and may be reused when it returns.
[[nodiscard]] Result<void> pwrite_spliced(int fd, std::span<const std::byte> buf, std::uint64_t offset,
                                          const std::filesystem::path& path = {});

// How many splices into a file were refused in this process: one once a file refused
// one (and those already under way on other threads then), since the first refusal
// ends splicing.
[[nodiscard]] std::size_t splice_refusals();

}  // namespace sys
