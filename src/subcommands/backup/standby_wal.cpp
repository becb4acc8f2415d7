/*
 * Brings a standby's own WAL and control file into a backup. copy_standby_wal lists "pg_wal" once,
 * lets needed_files choose from that listing, then copies the chosen names one by one into a
 * segment store, plain or compressed. Since the choice rests on the listing, a file removed
 * afterwards fails at its own open. Errors of reading and of storing alike are wrapped with a path
 * on the standby's side. copy_control_file_last shares only read_whole and the error wrapping with
 * the WAL copy, and replaces a file the tree already holds.
 */
#include "subcommands/backup/standby_wal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <span>

#include "errors/try.hpp"
#include "remote/replication_stream/wal_segments.hpp"
#include "sys/at.hpp"
#include "sys/sys.hpp"

namespace dorvane::subcommands::backup::standby_wal {

namespace {

namespace fs = std::filesystem;
namespace rs = remote::replication_stream;
using nxdx::pure::wal::WalSegSize;

constexpr std::string_view k_wal_dir = "pg_wal";
constexpr std::string_view k_history_suffix = ".history";
// The most one read of a segment asks for: 1 MiB, so a 16 MiB segment takes at least 16 reads.
constexpr std::size_t k_chunk = 1 << 20;

// Succeeds only when the whole text is consumed: "1G" stops at the G and gives none, as do an
// empty text and a value beyond 64 bits. Lower-case digits would pass here, so callers check with
// upper_hex first.
std::optional<std::uint64_t> hex(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// True for an empty text too, so callers check the length beforehand.
bool upper_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The segment number a segment file's name stands for; none for any other name.
std::optional<std::uint64_t> segment_number(std::string_view name, WalSegSize seg_size) {
    // The 24 digits are three groups of eight: timeline, high part, low part. The timeline is left
    // out of the number, so the same position on two timelines gives the same number. The length
    // test also drops longer names such as those of partial segments.
    if (name.size() != 24 || !upper_hex(name)) {
        return std::nullopt;
    }
    const auto high = hex(name.substr(8, 8));
    const auto low = hex(name.substr(16, 8));
    // With 16 MiB segments there are 256 per high part, so a low part of 00000100 is no segment
    // name although all its digits are valid.
    if (!high || !low || *low >= seg_size.segments_per_xlogid()) {
        return std::nullopt;
    }
    // For example, 000000010000000200000003 with 16 MiB segments is 2 * 256 + 3 = 515.
    return *high * seg_size.segments_per_xlogid() + *low;
}

bool is_history_file(std::string_view name) {
    return name.size() == 8 + k_history_suffix.size() && name.ends_with(k_history_suffix) &&
           upper_hex(name.substr(0, 8));
}

// Holds the file in memory as a whole, which suits the small history and control files it is used
// for. A symbolic link in the last path component fails the open because of O_NOFOLLOW.
std::expected<std::vector<std::byte>, Error> read_whole(const fs::path& path) {
    auto fd = TRY_MAP(sys::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC),
                      [&](::errors::IoError e) { return standby_wal_copy(path, ::errors::share(std::move(e))); });
    std::vector<std::byte> bytes;
    std::array<std::byte, 8192> buffer{};
    for (;;) {
        const std::size_t n = TRY_MAP(sys::read(fd.get(), buffer, path), [&](::errors::IoError e) {
            return standby_wal_copy(path, ::errors::share(std::move(e)));
        });
        if (n == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// One segment file into the store, as it stands: the standby flushed everything up
// to the stop before it replayed it, whatever it writes after that meanwhile.
std::expected<std::uint64_t, Error> copy_segment(const fs::path& path, const std::string& name,
                                                 rs::SegmentStore& store, WalSegSize seg_size) {
    const auto failed = [&](auto e) { return standby_wal_copy(path, ::errors::share(std::move(e))); };
    auto fd = TRY_MAP(sys::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC), failed);
    TRY_MAP(store.begin(name), failed);
    std::vector<std::byte> buffer(k_chunk);
    std::uint64_t offset = 0;
    while (offset < seg_size.bytes()) {
        // Bounded by what is left of the segment, so nothing past the segment size is read even
        // from a longer file.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), seg_size.bytes() - offset));
        const std::size_t n = TRY_MAP(sys::read(fd.get(), std::span(buffer).first(want), path), failed);
        if (n == 0) {
            break;
        }
        TRY_MAP(store.write(offset, std::span(buffer).first(n)), failed);
        offset += n;
    }
    // An early end of file leaves the loop with a smaller offset; the segment is refused here,
    // before the store is told it is complete.
    if (offset != seg_size.bytes()) {
        return std::unexpected(
            failed(::errors::IoError::other("the segment is shorter than the cluster's segment size", path)));
    }
    TRY_MAP(store.complete(), failed);
    return offset;
}

}  // namespace

std::expected<std::vector<std::string>, Error> needed_files(const std::vector<std::string>& names,
                                                           const fs::path& wal_dir, std::uint64_t start,
                                                           std::uint64_t stop, std::uint64_t timeline,
                                                           WalSegSize seg_size) {
    const std::uint64_t first = start / seg_size.bytes();
    // The stop is exclusive. With 16 MiB segments, start 0x2000028 and stop 0x3000000 give first 2
    // and last 2, while stop 0x3000001 gives last 3. A stop at or before the start still asks for
    // the start's segment.
    const std::uint64_t last = (stop > start ? stop - 1 : start) / seg_size.bytes();
    std::vector<std::string> histories;
    // One number can hold several names, one for each timeline that has a file at that position.
    std::map<std::uint64_t, std::vector<std::string>> segments;
    for (const std::string& name : names) {
        if (is_history_file(name)) {
            histories.push_back(name);
        } else if (const auto number = segment_number(name, seg_size); number && *number >= first && *number <= last) {
            segments[*number].push_back(name);
        }
    }
    std::vector<std::string> out;
    std::sort(histories.begin(), histories.end());
    out.insert(out.end(), histories.begin(), histories.end());
    // Walks the numbers rather than the files found, so that a gap in the middle is noticed as
    // well as one at either end.
    for (std::uint64_t number = first; number <= last; ++number) {
        const auto found = segments.find(number);
        if (found == segments.end()) {
            const auto name_of = [&](std::uint64_t n) {
                return nxdx::pure::wal::wal_file_name(timeline, n * seg_size.bytes(), seg_size);
            };
            return std::unexpected(standby_wal_missing(wal_dir, name_of(number), name_of(first), name_of(last)));
        }
        // Names under one number differ only in their timeline digits, so this puts the older
        // timeline first.
        std::sort(found->second.begin(), found->second.end());
        out.insert(out.end(), found->second.begin(), found->second.end());
    }
    return out;
}

std::expected<std::uint64_t, Error> copy_standby_wal(const fs::path& data_dir,
                                                    std::shared_ptr<fs_utils::TargetTree> tree, bool compressed,
                                                    std::uint64_t start, std::uint64_t stop, std::uint64_t timeline,
                                                    WalSegSize seg_size) {
    const fs::path wal_dir = data_dir / k_wal_dir;
    const auto unreadable = [&](auto e) { return standby_wal_copy(wal_dir, ::errors::share(std::move(e))); };
    // "pg_wal" may be a link to another file system, as the server's own layout allows.
    const auto dir = TRY_MAP(sys::open(wal_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC), unreadable);
    // The descriptor serves the listing only; the files are opened by path later.
    const auto names = TRY_MAP(sys::entry_names(dir.get(), wal_dir), unreadable);
    const auto needed = TRY(needed_files(names, wal_dir, start, stop, timeline, seg_size));

    std::unique_ptr<rs::SegmentStore> store;
    if (compressed) {
        store = TRY_MAP(rs::ArchivedSegments::create(tree, "wal", seg_size), unreadable);
    } else {
        store = std::make_unique<rs::PlainSegments>(tree, fs::path(k_wal_dir), seg_size);
    }
    std::uint64_t bytes = 0;
    for (const std::string& name : needed) {
        const fs::path path = wal_dir / name;
        if (is_history_file(name)) {
            const auto content = TRY(read_whole(path));
            TRY_MAP(store->write_history(name, content),
                    [&](auto e) { return standby_wal_copy(path, ::errors::share(std::move(e))); });
            // Counts content before any compression, so the total is the same for both kinds of
            // store.
            bytes += content.size();
        } else {
            bytes += TRY(copy_segment(path, name, *store, seg_size));
        }
    }
    // Reached only after every needed file was copied; an earlier failure returns without
    // finishing the store.
    TRY_MAP(store->finish(std::nullopt), unreadable);
    return bytes;
}

std::expected<void, Error> copy_control_file_last(const fs::path& data_dir, fs_utils::TargetTree& tree) {
    const fs::path relative = fs::path("global") / "pg_control";
    const fs::path source = data_dir / relative;
    const auto failed = [&](auto e) { return standby_wal_copy(source, ::errors::share(std::move(e))); };
    // Read completely before the earlier copy is removed, so a source that cannot be read leaves
    // that copy in place.
    const auto bytes = TRY(read_whole(source));
    // Only the copy this backup took stands there; the tree refuses anything else.
    TRY_MAP(tree.remove_file(relative), failed);
    auto fd = TRY_MAP(tree.create_file(relative, 0600), failed);
    TRY_MAP(sys::write_all(fd.get(), bytes, tree.root() / relative), failed);
    return {};
}

}  // namespace dorvane::subcommands::backup::standby_wal
