/*
 * Turns the tar bytes of a base backup into what the backup directory holds: files unpacked as
 * they arrive, or an lz4 archive for the main data and one for each tablespace announced.
 * `handle_stream` pushes the bytes through `CopyDataState`, which passes them to the sink it
 * holds, and takes from `finish` the number of bytes to add to the backup's size. Archives come
 * one after another, so both sinks take a change of tablespace as the end of the archive before.
 * When compressing, a reader's thread parses the tar to add up entry sizes while the bytes go on
 * through the tap to the encoder and the file.
 */
#include "remote/replication_stream/copy_data.hpp"

#include <fmt/format.h>

#include "errors/try.hpp"
#include "files/archive_file/archive_functions.hpp"
#include "fs_utils/tree.hpp"

namespace dorvane::remote::replication_stream {

namespace fs = std::filesystem;
namespace archive_functions = files::archive_file::archive_functions;
namespace byte_stream = files::archive_file::byte_stream;
namespace lz4_stream = files::archive_file::lz4_stream;
using ::errors::IoError;
using ::errors::share;

namespace {

Error unpack_failed(archive_functions::Error e) { return backup::compress_error(share(std::move(e))); }

}  // namespace

// `tablespaces_target` and `written` are borrowed and must outlive this object. A null `written`
// means no digests are recorded; a null `tree` means files are created by path.
UnarchiveCopyData::UnarchiveCopyData(EmptyDir directory, fs::path target,
                                     directory::restore_target::RestoreTarget* tablespaces_target,
                                     fs_utils::WrittenFiles* written, std::shared_ptr<fs_utils::TargetTree> tree)
    : directory_(std::move(directory)),
      target_(std::move(target)),
      tablespaces_target_(tablespaces_target),
      written_(written),
      tree_(std::move(tree)) {}

// No tablespace means the main archive, which has no directory of its own here. With base
// "/restore", 16385 gives "/restore/pg_tblspc/16385".
std::optional<fs::path> UnarchiveCopyData::tablespace_path(const fs::path& base, Tablespace tablespace) {
    if (!tablespace) {
        return std::nullopt;
    }
    return base / "pg_tblspc" / std::to_string(*tablespace);
}

// The unpacker is started by the first bytes of an archive, not by its announcement, so an archive
// that brings no data starts none.
std::expected<void, Error> UnarchiveCopyData::handle_copy_data(SharedBytes data, Tablespace tablespace,
                                                               const MaybeProgressBar& progress) {
    if (current_ && current_tablespace_ != tablespace) {
        TRY(flush(current_tablespace_, progress));
    }
    if (!current_) {
        fs::path destination = tablespace_path(target_, tablespace).value_or(target_);
        files::archive_file::extract::WrittenFileHook hook;
        if (written_ != nullptr) {
            // Keys are relative to the backup directory, not to the archive. With directory "/b",
            // target "/b/data" and tablespace 16385, the entry "x/1" is recorded as
            // "data/pg_tblspc/16385/x/1"; where both paths are the same the base is "." and is
            // dropped. The base is worked out here because `destination` may be moved away below.
            hook = [written = written_, base = destination.lexically_relative(directory_.as_path())](
                       const fs::path& relative, std::optional<std::uint64_t> digest) {
                std::string key = (base == "." ? relative : base / relative).native();
                if (digest) {
                    written->add(std::move(key), *digest);
                } else {
                    written->forget(key);
                }
            };
        }
        // The bar counts the bytes as they arrive (below), not each file as its header
        // does: one large file would move it all at once and then hold it still.
        if (tree_) {
            // The empty base keeps this path relative to the tree's root: "pg_tblspc/16385" for a
            // tablespace, empty for the main archive. `destination` then serves only the hook's
            // keys and the error text.
            const fs::path below = tablespace_path(fs::path(), tablespace).value_or(fs::path());
            auto opened = tree_->subtree(below);
            if (!opened) {
                return std::unexpected(
                    backup::common_error(common_errors::make_dir_error(destination, std::move(opened).error())));
            }
            current_.emplace(archive_functions::StreamUnpacker::start(std::move(*opened), MaybeProgressBar::empty(),
                                                                      std::move(hook)));
        } else {
            current_.emplace(archive_functions::StreamUnpacker::start(
                std::move(destination), MaybeProgressBar::empty(), {}, std::move(hook)));
        }
        current_tablespace_ = tablespace;
    }
    // Taken before the buffer is moved into the unpacker; the bar advances only once the push has
    // succeeded.
    const std::size_t size = data.size();
    TRY_MAP(current_->push(std::move(data)), unpack_failed);
    progress.inc(size);
    return {};
}

// At most one unpacker is open, so the tablespace need not be named. With none open this does
// nothing, which lets `handle_stream` call it before the very first archive.
std::expected<void, Error> UnarchiveCopyData::flush(Tablespace /*tablespace*/, const MaybeProgressBar& /*progress*/) {
    if (!current_) {
        return {};
    }
    auto done = current_->finish();
    // Dropped before the result is looked at, so a failed unpacker is neither fed nor finished a
    // second time.
    current_.reset();
    if (!done) {
        return std::unexpected(unpack_failed(std::move(done).error()));
    }
    return {};
}

// The size is measured in the directory after the last unpacker has ended, not summed from the
// bytes received. Links are not followed, so what lies behind them is not counted.
std::expected<std::uint64_t, Error> UnarchiveCopyData::finish() && {
    TRY(flush(std::nullopt, MaybeProgressBar::empty()));
    return TRY_MAP(fs_utils::counted_size(directory_.as_path(), fs_utils::Links::NotFollowed, true),
                   [](fs_utils::Error e) { return backup::fs_utils_error(share(std::move(e))); });
}

// The encoder, fed on the reader's thread, keeping its first failure: a failure to
// write the archive is reported as such, not as a fault of the stream.
class EncoderTap final : public byte_stream::ByteSink {
public:
    explicit EncoderTap(lz4_stream::Lz4FrameEncoder& encoder) : encoder_(&encoder) {}
    [[nodiscard]] byte_stream::Result<void> write(std::span<const std::byte> data) override {
        auto written = encoder_->write(data);
        if (!written) {
            failure_ = written.error();
        }
        return written;
    }
    // Read only once the reader's thread has ended.
    [[nodiscard]] const std::optional<IoError>& failure() const { return failure_; }

private:
    lz4_stream::Lz4FrameEncoder* encoder_;
    std::optional<IoError> failure_;
};

// Each stage points at the one before it: encoder at file, tap at encoder, reader at tap. They
// live on the heap so that these addresses stay valid when the owner moves, and are optional
// because each can be built only once the previous one is in place.
struct CompressTablespaceCopyData::Stages {
    explicit Stages(byte_stream::FileSink file_) : file(std::move(file_)) {}
    byte_stream::FileSink file;
    std::optional<lz4_stream::Lz4FrameEncoder> encoder;  // writes into `file`
    std::optional<EncoderTap> tap;
    // Declared last: its thread is stopped before the stages go.
    std::optional<archive_functions::PipedReader> reader;
};

CompressTablespaceCopyData::CompressTablespaceCopyData(std::unique_ptr<Stages> stages, fs::path dir, fs::path path)
    : stages_(std::move(stages)), dir_(std::move(dir)), path_(std::move(path)) {}
// Defaulted here, where `Stages` is complete, as its `unique_ptr` needs. A move hands over the
// pointer alone and leaves the running stages where they are.
CompressTablespaceCopyData::CompressTablespaceCopyData(CompressTablespaceCopyData&&) noexcept = default;
CompressTablespaceCopyData& CompressTablespaceCopyData::operator=(CompressTablespaceCopyData&&) noexcept = default;
CompressTablespaceCopyData::~CompressTablespaceCopyData() = default;

// Builds the chain from the file backwards and starts the reader last, since its thread may use
// the other stages from then on.
std::expected<CompressTablespaceCopyData, Error> CompressTablespaceCopyData::over(const EmptyDir& directory,
                                                                                  byte_stream::FileSink file,
                                                                                  std::size_t workers) {
    fs::path path = file.path();
    auto stages = std::make_unique<Stages>(std::move(file));
    // Asked for before the encoder is attached, so the digest covers all it writes; `finish`
    // dereferences the digest and relies on this call.
    stages->file.keep_digest();
    stages->file.write_behind(sys::WriteBehind::Direct::Try);
    // The library's own frame settings: any reader of the frame format reads them.
    auto encoder =
        lz4_stream::Lz4FrameEncoder::create(stages->file, lz4_stream::FrameSettings::LibraryDefault, workers);
    if (!encoder) {
        return std::unexpected(backup::common_error(common_errors::create_file_error(path, std::move(encoder).error())));
    }
    stages->encoder.emplace(std::move(*encoder));
    stages->tap.emplace(*stages->encoder);
    const std::string label = ::errors::path_text(path);
    // The label is captured by value because the function runs on the reader's thread, while
    // `path` is moved away below.
    stages->reader.emplace(archive_functions::PipedReader::start(
        [label](byte_stream::ByteSource& source) -> std::expected<std::uint64_t, archive_functions::Error> {
            files::archive_file::tar::TarReader reader(source);
            // Only the sizes in the headers count, not headers or padding: entries of 100, 0 and
            // 8192 bytes give 8292. This becomes the result of the archive's `finish`.
            std::uint64_t total = 0;
            for (;;) {
                auto entry = reader.next();
                if (!entry) {
                    return std::unexpected(archive_functions::archive_entries_error(label, std::move(entry).error()));
                }
                if (!*entry) {
                    return total;
                }
                // An entry without a readable size fails the archive; counting it as zero would
                // make the total too low unnoticed.
                if (!(*entry)->size) {
                    return std::unexpected(
                        archive_functions::archive_header_size_error(label, IoError::other("unreadable size field")));
                }
                total += *(*entry)->size;
            }
        },
        &*stages->tap));
    return CompressTablespaceCopyData(std::move(stages), directory.as_path(), std::move(path));
}

std::expected<CompressTablespaceCopyData, Error> CompressTablespaceCopyData::create(const EmptyDir& directory,
                                                                                    fs::path path,
                                                                                    std::size_t workers) {
    auto file = byte_stream::FileSink::create(path);
    if (!file) {
        return std::unexpected(backup::common_error(common_errors::create_file_error(path, std::move(file).error())));
    }
    return over(directory, std::move(*file), workers);
}

// A failed write in the encoder also surfaces as a failure of the reader, so the tap is asked
// first for the real cause. Callers come here only after a failed push or finish of the reader,
// and the tap may be read only once the reader's thread has ended.
Error CompressTablespaceCopyData::stream_failed(archive_functions::Error e) const {
    if (const auto& failure = stages_->tap->failure()) {
        return backup::common_error(common_errors::write_file_error(dir_, *failure));
    }
    return backup::compress_error(share(std::move(e)));
}

// Since the work happens on the other thread, a failure returned here may stem from bytes handed
// over by an earlier call.
std::expected<void, Error> CompressTablespaceCopyData::write(SharedBytes data) {
    // The reader's thread feeds the encoder: this thread only hands the bytes over.
    TRY_MAP(stages_->reader->push(std::move(data)), [&](archive_functions::Error e) { return stream_failed(std::move(e)); });
    return {};
}

// The order matters: the reader must drain before the encoder ends its frame, and the frame must
// be ended before the file is synced and closed. The result is the total of the tar entries'
// sizes, not the compressed size.
std::expected<std::uint64_t, Error> CompressTablespaceCopyData::finish(fs_utils::WrittenFiles* written) && {
    const std::uint64_t total =
        TRY_MAP(stages_->reader->finish(), [&](archive_functions::Error e) { return stream_failed(std::move(e)); });
    TRY_MAP(stages_->encoder->finish(), [&](IoError e) {
        return backup::common_error(common_errors::finish_archive_error(path_, share(std::move(e))));
    });
    const auto flush_failed = [&](IoError e) {
        return backup::common_error(common_errors::flush_error(path_, std::move(e)));
    };
    TRY_MAP(stages_->file.sync(), flush_failed);
    TRY_MAP(stages_->file.close(), flush_failed);
    if (written != nullptr) {
        // The digest is that of the compressed file, recorded under its path relative to the
        // backup directory.
        written->add(path_.lexically_relative(dir_).native(), *stages_->file.digest());
    }
    return total;
}

// The oid goes in before the first dot of the name: "base.tar.lz4" and 16385 give
// "base.16385.tar.lz4". A path without a file name, or a name without a dot, is refused.
std::expected<fs::path, Error> tablespace_archive_path(const fs::path& main, std::uint64_t oid) {
    if (!main.has_filename()) {
        return std::unexpected(backup::invalid_archive_file_name(main));
    }
    const std::string name = main.filename().string();
    const auto dot = name.find('.');
    if (dot == std::string::npos) {
        return std::unexpected(backup::invalid_archive_file_name(main));
    }
    return main.parent_path() / (name.substr(0, dot) + "." + std::to_string(oid) + name.substr(dot));
}

// The main path is kept apart because `main_` is gone once its archive has ended, while later
// tablespaces still derive their names from it. It is read before `main` is moved, so `main_path_`
// must stay declared ahead of `main_`.
CompressCopyData::CompressCopyData(EmptyDir directory, CompressTablespaceCopyData main, std::size_t workers,
                                   fs_utils::WrittenFiles* written, std::shared_ptr<fs_utils::TargetTree> tree)
    : directory_(std::move(directory)),
      main_path_(main.path()),
      main_(std::move(main)),
      workers_(workers),
      written_(written),
      tree_(std::move(tree)) {}

std::expected<void, Error> CompressCopyData::end_receiving() {
    // Two levels of optional: an empty outer one means nothing is being received, an empty inner
    // one means the main archive. It is cleared first, so a failing finish is not tried again.
    const std::optional<Tablespace> ending = std::exchange(receiving_, std::nullopt);
    if (!ending) {
        return {};
    }
    if (!*ending) {
        auto main = std::move(*main_);
        // With `main_` empty, further data for the main archive is refused rather than written to
        // a finished file.
        main_.reset();
        total_ += TRY(std::move(main).finish(written_));
        return {};
    }
    // The oid is sure to be in the map, as `receiving_` names a tablespace only after its archive
    // was found there. `ended_` remembers it once the entry is gone.
    auto node = tablespaces_.extract(**ending);
    ended_.insert(**ending);
    total_ += TRY(std::move(node.mapped()).finish(written_));
    return {};
}

// An oid already known, even one whose archive has ended, is left alone, so no second file is
// created under the same name.
std::expected<void, Error> CompressCopyData::add_tablespace(std::uint64_t oid) {
    if (tablespaces_.contains(oid) || ended_.contains(oid)) {
        return {};
    }
    // The archive before it has been sent whole.
    TRY(end_receiving());
    fs::path path = TRY(tablespace_archive_path(main_path_, oid));
    if (tree_) {
        // The tree gets the bare file name and creates the file in its root, readable and writable
        // for the owner and readable for the group. The full path still goes along for messages
        // and the recorded name.
        auto fd = tree_->create_file(path.filename(), 0640);
        if (!fd) {
            return std::unexpected(backup::common_error(common_errors::create_file_error(path, std::move(fd).error())));
        }
        tablespaces_.emplace(oid, TRY(CompressTablespaceCopyData::over(
                                      directory_, byte_stream::FileSink(std::move(*fd), std::move(path)), workers_)));
        return {};
    }
    tablespaces_.emplace(oid, TRY(CompressTablespaceCopyData::create(directory_, std::move(path), workers_)));
    return {};
}

std::expected<void, Error> CompressCopyData::handle_copy_data(SharedBytes data, Tablespace tablespace,
                                                              const MaybeProgressBar& progress) {
    // Data of a tablespace without an archive of its own goes into the main one.
    Tablespace target;
    // Ended tablespaces count too: otherwise their late data would slip into the main archive
    // instead of being refused below.
    if (tablespace && (tablespaces_.contains(*tablespace) || ended_.contains(*tablespace))) {
        target = tablespace;
    }
    if (receiving_ && *receiving_ != target) {
        TRY(end_receiving());
    }
    CompressTablespaceCopyData* archive = nullptr;
    if (!target) {
        archive = main_ ? &*main_ : nullptr;
    } else if (auto found = tablespaces_.find(*target); found != tablespaces_.end()) {
        archive = &found->second;
    }
    // Reached when the target's archive has already been finished: its frame is closed and cannot
    // take more bytes.
    if (archive == nullptr) {
        return std::unexpected(backup::incomplete_stream(
            target ? fmt::format("the archive of tablespace {} went on after the next archive had begun", *target)
                   : std::string("the main archive went on after the next archive had begun")));
    }
    receiving_ = target;
    const std::size_t size = data.size();
    TRY(archive->write(std::move(data)));
    progress.inc(size);
    return {};
}

// The archive still receiving is ended first, which takes it out of `main_` or the map, so the
// steps below do not finish it twice.
std::expected<std::uint64_t, Error> CompressCopyData::finish() && {
    TRY(end_receiving());
    // Archives that received no data: the main one when the server sent nothing for it,
    // a tablespace's whose archive was begun and left empty.
    if (main_) {
        total_ += TRY(std::move(*main_).finish(written_));
        main_.reset();
    }
    // Empty archives are finished like the others, so their frames are ended and their digests
    // recorded.
    for (auto& [oid, archive] : tablespaces_) {
        total_ += TRY(std::move(archive).finish(written_));
    }
    tablespaces_.clear();
    return total_;
}

// Null when the sink unpacks instead; `handle_stream` uses this to announce tablespaces only to a
// compressing sink.
CompressCopyData* CopyDataState::compress() {
    auto* held = std::get_if<std::unique_ptr<CompressCopyData>>(&sink_);
    return held != nullptr ? held->get() : nullptr;
}

std::expected<void, Error> CopyDataState::write(SharedBytes data, Tablespace tablespace,
                                                const MaybeProgressBar& progress) {
    if (auto* plain = unarchive()) {
        return plain->handle_copy_data(std::move(data), tablespace, progress);
    }
    // Dereferenced without a check: a sink that does not unpack must hold a `CompressCopyData`.
    // `finish` relies on the same rule.
    return compress()->handle_copy_data(std::move(data), tablespace, progress);
}

std::expected<std::uint64_t, Error> CopyDataState::finish() && {
    if (auto* plain = unarchive()) {
        return std::move(*plain).finish();
    }
    return std::move(*compress()).finish();
}

}  // namespace dorvane::remote::replication_stream
