// The WAL archive: the "wal" directory of a backups directory, where `backup-wal`
// stores each file the server archives and from which `restore-wal` hands it back.
//
// Every file is stored under its own name: plain as "<name>", compressed as
// "<name>.tar.lz4" holding the one entry "<name>". Earlier versions named an archive
// after the file's name with its extension replaced ("00000002.tar.lz4" for
// "00000002.history", "S.tar.lz4" for "S.partial" as well as for "S"); those
// archives are still read, by their entry, which tells which file they hold. This is
// the one place that maps a WAL file's name to what stores it: every reader of the
// archive looks files up here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/lz4_stream.hpp"
#include "files/archive_file/tar.hpp"
#include "sys/sys.hpp"

namespace dorvane::files::wal_file::wal_archive {

inline constexpr std::string_view k_archive_suffix = ".tar.lz4";

// "<name>.tar.lz4": the archive that stores `name` compressed.
[[nodiscard]] std::string archive_name(std::string_view name);

// The name an earlier version gave the archive of `name` (its extension replaced by
// "tar.lz4"), when it differs from `archive_name`: "00000002.tar.lz4" for
// "00000002.history". None for a segment, whose archive name never changed.
[[nodiscard]] std::optional<std::string> former_archive_name(std::string_view name);

// The WAL file an archive of this name stores, in either naming: "S.tar.lz4" -> S,
// "S.partial.tar.lz4" -> "S.partial", "00000002.history.tar.lz4" and
// "00000002.tar.lz4" -> "00000002.history", "S.O.backup.tar.lz4" and "S.O.tar.lz4" ->
// "S.O.backup". None for a name that stores no WAL file.
[[nodiscard]] std::optional<std::string> wal_name_of_archive(std::string_view archive);

// One form in which the archive holds a WAL file: the entry of the WAL directory.
struct StoredWal {
    std::string stored_name;
    bool compressed = false;
    friend bool operator==(const StoredWal&, const StoredWal&) = default;
};

// Opens the WAL directory `dir` for looking files up; a link at its last component
// is refused (ENOTDIR), never followed.
[[nodiscard]] sys::Result<sys::Fd> open_wal_dir(const std::filesystem::path& dir);

// Every form in which the WAL directory open as `dir_fd` (shown as `dir`) holds
// `name`, in the order a reader prefers them: its archive, an archive under the
// former name, the plain copy. An archive counts only when its first entry is
// `name` ("S.tar.lz4" written earlier for "S.partial" is no form of "S"), or when that
// entry cannot be read (whoever reads it reports the damage). Whatever stands at a
// name (a link, a directory) counts too: whoever opens it refuses it.
[[nodiscard]] sys::Result<std::vector<StoredWal>> stored_forms(int dir_fd, const std::filesystem::path& dir,
                                                               std::string_view name);

// The form a reader takes: the first of `stored_forms`; none when the archive does
// not hold `name`.
[[nodiscard]] sys::Result<std::optional<StoredWal>> find_stored(int dir_fd, const std::filesystem::path& dir,
                                                                std::string_view name);

// A history file is a few lines a timeline: one longer than this is no history file.
inline constexpr std::size_t k_longest_history = std::size_t{1} << 20;

// The whole of a small stored file (a history file); one longer than `limit` bytes, or
// an archive entry that is no regular file, is an error.
[[nodiscard]] sys::Result<std::string> read_stored(int dir_fd, const std::filesystem::path& dir,
                                                   const StoredWal& stored, std::size_t limit);

// The bytes of one stored form: the plain copy, or the first entry of the archive.
// The file is opened beneath the WAL directory; a link or anything but a regular
// file is refused.
class StoredContent {
public:
    [[nodiscard]] static sys::Result<std::unique_ptr<StoredContent>> open(int dir_fd,
                                                                          const std::filesystem::path& dir,
                                                                          const StoredWal& stored);
    StoredContent(const StoredContent&) = delete;
    StoredContent& operator=(const StoredContent&) = delete;

    // The name of the stored file: the plain copy's, or the archive entry's path.
    [[nodiscard]] const std::string& name() const { return name_; }
    // Whether it is a regular file of `size` bytes (an archive's entry may be
    // anything a tar entry can be).
    [[nodiscard]] bool is_regular() const { return regular_; }
    [[nodiscard]] std::optional<std::uint64_t> size() const { return size_; }
    // Its bytes, read once from the start.
    [[nodiscard]] archive_file::byte_stream::ByteSource& data();
    // After the data was read to its end: whether the archive ends there, as one that
    // `backup-wal` writes does (always true for a plain copy).
    [[nodiscard]] sys::Result<bool> ends_after();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    StoredContent(archive_file::byte_stream::FileSource file, std::filesystem::path path)
        : file_(std::move(file)), path_(std::move(path)) {}

    archive_file::byte_stream::FileSource file_;
    std::filesystem::path path_;
    std::optional<archive_file::lz4_stream::Lz4FrameDecoder> decoder_;
    std::optional<archive_file::tar::TarReader> reader_;
    std::optional<archive_file::tar::EntryData> entry_;
    std::string name_;
    bool regular_ = true;
    std::optional<std::uint64_t> size_;
};

}  // namespace dorvane::files::wal_file::wal_archive
