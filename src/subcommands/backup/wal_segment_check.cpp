/*
 * Decides whether a file may be archived under the name it was given. known_wal_name splits the
 * name, check_own_header holds it against the file's first page header, and check_against_archive
 * takes both results to test the timeline and the cluster. The cluster is compared with a witness,
 * sought first among the archived segments and then in the catalog. A witness that cannot be read
 * is passed over, and with none at all the segment is accepted, whereas a timeline history that is
 * needed but cannot be had refuses it.
 */
#include "subcommands/backup/wal_segment_check.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/catalog.hpp"
#include "common_errors.hpp"
#include "errors/try.hpp"
#include "files/archive_file/byte_stream.hpp"
#include "files/wal_file/wal_archive.hpp"
#include "incremental/cluster_of_backup.hpp"
#include "subcommands/backup/backup_wal.hpp"
#include "subcommands/restore/restore_timeline.hpp"
#include "sys/at.hpp"

namespace dorvane::subcommands::backup::wal_segment_check {

namespace {

namespace fs = std::filesystem;
namespace byte_stream = files::archive_file::byte_stream;
namespace wal_archive = files::wal_file::wal_archive;
namespace wal_name = files::wal_file::wal_name;
namespace segment_header = files::wal_file::segment_header;
using backup_wal::StoreError;
using backup_wal::StoreErrorKind;
using errors::IoError;
using errors::Message;
using errors::path_text;
using segment_header::LongPageHeader;
using wal_name::WalFileName;

// How many of the archive's segments are tried for their header when the one before
// the new segment is not there to tell the archive's cluster.
constexpr std::size_t k_witnesses_tried = 8;

// For a file that is judged wrong: the key selects the message and the arguments fill it. Failures
// to open or read the file go through common_error instead.
Error refused(StoreErrorKind kind, std::string key, tolmen::Args args) {
    return backup_wal::refusal(StoreError(kind, Message::keyed(std::move(key), std::move(args))));
}

// Keeps the underlying failure as the cause beneath a fixed text.
Error common_error(common_errors::Error cause) {
    return Error(ErrorKind::CommonError, Message::text("CommonError"), errors::share(std::move(cause)));
}

// The first `into.size()` bytes of a file's data, fewer when it is shorter.
sys::Result<std::size_t> read_start(byte_stream::ByteSource& data, std::span<std::byte> into) {
    return byte_stream::read_full(data, into);
}

// The page header at the start of a stored segment, when it has one.
std::optional<LongPageHeader> stored_header(int wal_fd, const fs::path& wal_dir, const wal_archive::StoredWal& stored) {
    // Every failure here becomes "no header": a damaged or unreadable neighbour must not block a
    // new segment, it only cannot serve as a witness.
    auto content = wal_archive::StoredContent::open(wal_fd, wal_dir, stored);
    if (!content || !(*content)->is_regular()) {
        return std::nullopt;
    }
    std::array<std::byte, segment_header::k_long_header_size> bytes{};
    const auto got = read_start((*content)->data(), bytes);
    // A file shorter than a long header would leave zeros at the end of the buffer, so it is not
    // parsed.
    if (!got || *got != bytes.size()) {
        return std::nullopt;
    }
    return segment_header::read_long_header(bytes);
}

// What tells the archive's cluster: the system identifier and where it was read.
struct Witness {
    std::uint64_t system = 0;
    std::string where;  // a stored segment's path, or a backup's identifier
    // Selects which of the two refusal messages check_against_archive uses, as `where` holds a
    // path in one case and a backup's identifier in the other.
    bool backup = false;
};

// The archive's segment nearest before the new one that has a header: the one just
// before it, which the server archived last, else the greatest names of the listing.
std::optional<Witness> segment_witness(int wal_fd, const fs::path& wal_dir, const WalFileName& name,
                                       const LongPageHeader& header) {
    // The header must carry a segment size that WalSegSize::new_ accepts, as the result is
    // dereferenced below.
    const auto seg_size = nxdx::pure::wal::WalSegSize::new_(header.seg_size);
    // The position comes from the header, not the name: page address 0x5000000 with 16 MiB
    // segments is segment 5.
    const std::uint64_t segment = header.page_address / seg_size->bytes();
    const auto witness_of = [&](const wal_archive::StoredWal& stored) -> std::optional<Witness> {
        if (const auto found = stored_header(wal_fd, wal_dir, stored)) {
            return Witness{found->system_identifier, path_text(wal_dir / stored.stored_name), false};
        }
        return std::nullopt;
    };
    // Segment 0 has no predecessor, and subtracting from it would wrap around to a huge number.
    if (segment > 0) {
        // Looked up on the new name's own timeline. After a timeline switch the predecessor may be
        // stored only under the older timeline, in which case the listing below has to supply the
        // witness.
        const std::string before = wal_name::segment_name(name.timeline, segment - 1, *seg_size);
        // A failed lookup and an absent file are treated alike: both go on to the listing, as does
        // a predecessor without a readable header.
        if (const auto stored = wal_archive::find_stored(wal_fd, wal_dir, before); stored && *stored) {
            if (auto witness = witness_of(**stored)) {
                return witness;
            }
        }
    }
    auto names = sys::entry_names(wal_fd, wal_dir);
    if (!names) {
        return std::nullopt;
    }
    std::vector<wal_archive::StoredWal> segments;
    for (const std::string& entry : *names) {
        const bool compressed = entry.ends_with(wal_archive::k_archive_suffix);
        // A compressed entry is judged by the WAL name inside its file name, a plain one by its
        // name as it stands; entries that yield no WAL name are skipped.
        const auto held = compressed ? wal_archive::wal_name_of_archive(entry) : std::optional<std::string>(entry);
        const auto read = held ? wal_name::read_wal_file_name(*held) : std::nullopt;
        // Leaves out history files, and any copy already stored under the new segment's own name,
        // which is not to vouch for the file being checked.
        if (read && read->holds_segment() && read->text != name.text) {
            // Keeps the entry's stored name, suffix included, because that is the name it is
            // opened by.
            segments.push_back(wal_archive::StoredWal{entry, compressed});
        }
    }
    // Names are fixed-width hexadecimal with the timeline first, so descending order puts the
    // highest timeline in front and, within it, the highest position: 000000020000000000000003
    // comes before 0000000100000000000000FF.
    std::sort(segments.begin(), segments.end(),
              [](const auto& a, const auto& b) { return a.stored_name > b.stored_name; });
    // The limit keeps the cost of archiving one segment steady: a large archive whose files have
    // no usable header costs eight attempts here, not one per file.
    for (std::size_t i = 0; i < segments.size() && i < k_witnesses_tried; ++i) {
        if (auto witness = witness_of(segments[i])) {
            return witness;
        }
    }
    return std::nullopt;
}

// The cluster of the newest finished backup of the catalog, read from its copy of
// the control file. None when there is no catalog or no such backup, or it cannot
// be read: the archive is then taken as it is.
std::optional<Witness> backup_witness(const fs::path& catalog_dir) {
    // Tested first so that a directory without a catalog file ends here and never reaches
    // load_or_create.
    if (!sys::lstat(catalog_dir / catalog::k_catalog_file)) {
        return std::nullopt;
    }
    const auto catalog = catalog::Catalog::load_or_create(catalog_dir, false, true);
    if (!catalog) {
        return std::nullopt;
    }
    const catalog::Backup* newest = catalog->last_backup(true);
    if (newest == nullptr) {
        return std::nullopt;
    }
    // The helper works on a chain of backups, so the newest one is handed over as a chain of one.
    const std::array<const catalog::Backup*, 1> chain{newest};
    const auto system =
        incremental::cluster_of_backup::chain_system_identifier(incremental::cluster_of_backup::chain_backups(*catalog, chain));
    if (!system) {
        return std::nullopt;
    }
    return Witness{*system, newest->identifier().text(), true};
}

// The text of the history file `history`: from the archive, else from the directory
// of `source` (the server's "pg_wal"). None when neither has it.
std::optional<std::string> history_text(int wal_fd, const fs::path& wal_dir, const fs::path& source,
                                        const std::string& history) {
    // A history file that is archived but cannot be read does not end the search; the copy beside
    // the source is tried next.
    if (const auto stored = wal_archive::find_stored(wal_fd, wal_dir, history); stored && *stored) {
        if (auto text = wal_archive::read_stored(wal_fd, wal_dir, **stored, wal_archive::k_longest_history)) {
            return std::move(*text);
        }
    }
    // For a source "pg_wal/000000020000000000000005" this opens "pg_wal/00000002.history".
    auto beside = byte_stream::FileSource::open(source.parent_path() / history);
    if (!beside) {
        return std::nullopt;
    }
    // Allocated at the longest accepted length and cut to what was read below; without that cut
    // the text would end in zero bytes.
    std::string text(wal_archive::k_longest_history, '\0');
    const auto got = read_start(*beside, std::as_writable_bytes(std::span(text)));
    if (!got) {
        return std::nullopt;
    }
    text.resize(*got);
    return text;
}

// A segment that begins on an older timeline than its name's: the first segment of
// its timeline, which the server begins with its parent's pages up to the switch
// point. The timeline's history tells which timeline was in force where it begins.
std::expected<void, Error> check_timeline_start(const fs::path& source, const WalFileName& name,
                                                const LongPageHeader& header, int wal_fd, const fs::path& wal_dir) {
    const std::string history = restore::restore_timeline::history_file_name(name.timeline);
    const auto text = history_text(wal_fd, wal_dir, source, history);
    const auto entries = text ? restore::restore_timeline::parse_history(*text) : std::nullopt;
    // A history that is missing and one that cannot be parsed end in the same refusal, since
    // neither can show which timeline was in force.
    if (!entries) {
        return std::unexpected(refused(StoreErrorKind::TimelineHistoryMissing, "wal_segment_history_missing",
                                       {{"source", path_text(source)},
                                        {"name", name.text},
                                        {"header_timeline", std::to_string(header.timeline)},
                                        {"timeline", std::to_string(name.timeline)},
                                        {"history", history}}));
    }
    // Stays at the name's own timeline when the segment begins at or after the last switch. As the
    // caller comes here only when header and name disagree on the timeline, that outcome is
    // refused below.
    std::uint64_t in_force = name.timeline;
    for (const auto& entry : *entries) {
        // The first switch beyond the segment's start decides, which relies on entries in
        // ascending order. Say timeline 1 ended at 0x5000100 and timeline 2 at 0x9000000, and the
        // name is on timeline 3: a start of 0x5000000 gives 1, 0x6000000 gives 2, and 0x9000000
        // gives 3, because a switch exactly at the start already belongs to the next timeline.
        if (entry.switchpoint.to_u64() > header.page_address) {
            in_force = entry.timeline;
            break;
        }
    }
    // The refusal shows the name the header itself would give: its timeline with the same
    // position.
    if (in_force != header.timeline) {
        const auto seg_size = nxdx::pure::wal::WalSegSize::new_(header.seg_size);
        return std::unexpected(refused(
            StoreErrorKind::SegmentOfOtherName, "wal_segment_of_other_name",
            {{"source", path_text(source)},
             {"name", name.text},
             {"header_name", wal_name::segment_name(header.timeline, header.page_address / seg_size->bytes(), *seg_size)}}));
    }
    return {};
}

}  // namespace

std::expected<WalFileName, Error> known_wal_name(const std::string& name, const fs::path& source) {
    if (auto read = wal_name::read_wal_file_name(name)) {
        return std::move(*read);
    }
    // The source path goes into the message beside the name, so the caller can tell which file was
    // meant.
    return std::unexpected(refused(StoreErrorKind::UnknownWalFileName, "wal_file_name_unknown",
                                   {{"name", name}, {"source", path_text(source)}}));
}

std::expected<LongPageHeader, Error> check_own_header(const fs::path& source, const WalFileName& name) {
    const auto read_failed = [&](IoError e) { return common_error(common_errors::read_file(source, std::move(e))); };
    auto file = TRY_MAP(byte_stream::FileSource::open(source), [&](IoError e) {
        return common_error(common_errors::open_file_error(source, std::move(e)));
    });
    // Size and header are taken through the same descriptor, so they describe one file even if the
    // path is replaced meanwhile.
    const auto status = TRY_MAP(sys::fstat(file.fd(), source), read_failed);
    std::array<std::byte, segment_header::k_long_header_size> bytes{};
    const std::size_t got = TRY_MAP(read_start(file, bytes), read_failed);
    // Only the bytes actually read are passed on, so the zeros left in the buffer by a short file
    // are not mistaken for header content.
    const auto checked = segment_header::check_segment(name, std::span(bytes).first(got),
                                                       static_cast<std::uint64_t>(status.st_size));
    if (checked) {
        return *checked;
    }
    const auto& mismatch = checked.error();
    switch (mismatch.what) {
        // Leaves the switch for the refusal at the end of the function; the other two cases return
        // with details of their own.
        case segment_header::Mismatch::NoHeader:
            break;
        // Reports both the file's size and the size its header declares, so this case needs the
        // header to be present in the mismatch.
        case segment_header::Mismatch::SizeDiffers:
            return std::unexpected(refused(StoreErrorKind::NotAWalSegment, "wal_segment_size_differs",
                                           {{"source", path_text(source)},
                                            {"name", name.text},
                                            {"size", std::to_string(status.st_size)},
                                            {"segment_size", std::to_string(mismatch.header->seg_size)}}));
        case segment_header::Mismatch::OtherName:
            return std::unexpected(refused(
                StoreErrorKind::SegmentOfOtherName, "wal_segment_of_other_name",
                {{"source", path_text(source)}, {"name", name.text}, {"header_name", mismatch.header_name}}));
    }
    return std::unexpected(refused(StoreErrorKind::NotAWalSegment, "wal_segment_without_header",
                                   {{"source", path_text(source)}, {"name", name.text}}));
}

std::expected<void, Error> check_against_archive(const fs::path& source, const WalFileName& name,
                                                 const LongPageHeader& header, int wal_fd, const fs::path& wal_dir,
                                                 const fs::path& catalog_dir) {
    // A segment whose header and name agree on the timeline needs no history file, so none is
    // looked for.
    if (header.timeline != name.timeline) {
        TRY(check_timeline_start(source, name, header, wal_fd, wal_dir));
    }
    // The archive is asked first; the catalog is loaded only when no stored segment could tell the
    // cluster.
    auto witness = segment_witness(wal_fd, wal_dir, name, header);
    if (!witness) {
        witness = backup_witness(catalog_dir);
    }
    // With no witness there is nothing to contradict the segment, as with the first one stored in
    // a new archive before any backup exists, so it is accepted.
    if (!witness || witness->system == header.system_identifier) {
        return {};
    }
    // Gives both system identifiers and the place the archive's was read from, so that a reader
    // can see which segment or backup the new file disagrees with.
    return std::unexpected(refused(StoreErrorKind::SegmentOfOtherSystem,
                                   witness->backup ? "wal_segment_of_other_system_than_backup"
                                                   : "wal_segment_of_other_system",
                                   {{"source", path_text(source)},
                                    {"name", name.text},
                                    {"system", std::to_string(header.system_identifier)},
                                    {"archive", path_text(wal_dir)},
                                    {"archive_system", std::to_string(witness->system)},
                                    {"witness", witness->where}}));
}

}  // namespace dorvane::subcommands::backup::wal_segment_check
