// The recursive directory walker every tree walk of the program goes through.
//
// A `Walker` lists a tree one item at a time: an entry (path, path relative to the
// start directory, depth, type as listed) or a listing error (a directory that cannot
// be read, a followed link whose target cannot be reached or that leads into a loop).
// Errors are items like any other, so the caller decides whether they end its walk.
//
// Guarantees: the start directory is depth 0 and is listed first (last with
// `contents_first`); a directory's contents come right after it (or right before it
// with `contents_first`); a directory is read whole when the walker enters it and
// closed at once, so no handle stays open however deep the tree; an entry whose path
// is longer than the system takes (`PATH_MAX`) is a listing error (`ENAMETOOLONG`),
// not entered, since nothing could reach it by that path; the walker never
// leaves the tree except through a followed link; entries of one directory come in
// the order the system lists them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace dorvane::walk {

enum class FileType { Directory, Regular, Symlink, Other };

// One listed entry. `type` is the type of a link itself unless the link was followed,
// then the type of its target (`followed_link` says so).
struct Entry {
    std::filesystem::path path;      // the start path joined with the names below it
    std::filesystem::path relative;  // the names below the start path; empty for the start itself
    std::size_t depth = 0;
    FileType type = FileType::Other;
    bool followed_link = false;

    [[nodiscard]] bool is_dir() const { return type == FileType::Directory; }
    [[nodiscard]] bool is_file() const { return type == FileType::Regular; }
    [[nodiscard]] bool is_symlink() const { return type == FileType::Symlink; }
};

// A listing error: where it happened and the system error, or the ancestor a followed
// link leads back to.
class WalkError : public errors::Base {
public:
    WalkError(std::filesystem::path path, std::size_t depth, errors::IoError io);
    WalkError(std::filesystem::path path, std::size_t depth, std::filesystem::path loop_ancestor);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::size_t depth() const { return depth_; }
    // The system error number, 0 for a loop.
    [[nodiscard]] int code() const { return io_ ? io_->code() : 0; }
    [[nodiscard]] bool is_loop() const { return loop_ancestor_.has_value(); }
    // The directory a followed link leads back to, for a loop.
    [[nodiscard]] const std::optional<std::filesystem::path>& loop_ancestor() const { return loop_ancestor_; }

    [[nodiscard]] std::string text() const override;
    [[nodiscard]] const errors::Base* cause() const override;

private:
    std::filesystem::path path_;
    std::size_t depth_;
    std::optional<errors::IoError> io_;
    std::optional<std::filesystem::path> loop_ancestor_;
};

using Item = std::expected<Entry, WalkError>;

struct Options {
    bool follow_links = false;
    // Whether a start path that is a link is followed even when `follow_links` is off.
    bool follow_root_links = true;
    // Entries above `min_depth` are read through but not handed out; errors always are.
    std::size_t min_depth = 0;
    // Directories at `max_depth` are listed but not entered.
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
    // A directory comes after its contents instead of before them.
    bool contents_first = false;
    // When set, an entry below the start for which it answers false (asked with the
    // entry's relative path, before the entry is typed) is passed over: neither handed
    // out, nor followed, nor entered.
    std::function<bool(const std::filesystem::path&)> keep = nullptr;
};

class Walker {
public:
    Walker(std::filesystem::path root, Options options = {});

    // The next item, or nothing once the tree is exhausted (and on every later call).
    [[nodiscard]] std::optional<Item> next();

private:
    struct Child {
        std::string name;
        unsigned char d_type;
    };
    struct Frame {
        std::filesystem::path path;
        std::filesystem::path relative;
        std::size_t depth = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<Child> children;
        std::size_t next = 0;
        std::optional<WalkError> read_error;  // handed out after the children
        std::optional<Entry> deferred;        // the directory itself, with contents_first
    };

    void handle(std::filesystem::path path, std::filesystem::path relative, std::size_t depth,
                unsigned char d_type, bool is_root);
    void enter(Entry entry);
    [[nodiscard]] bool wanted(const Item& item) const;

    std::filesystem::path root_;
    Options options_;
    bool started_ = false;
    std::vector<Frame> stack_;
    std::deque<Item> ready_;
};

}  // namespace dorvane::walk
