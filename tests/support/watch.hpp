// What the kernel reports of the changes in watched directories (inotify), for tests
// that stop a program by what it has done, not after some time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace dorvane::testing {

class DirectoryWatch {
public:
    // One change: the watched directory, what happened (IN_* bits), the entry's name
    // (empty for the directory itself).
    struct Event {
        std::filesystem::path dir;
        std::uint32_t mask = 0;
        std::string name;
    };

    DirectoryWatch();
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Watches `dir` itself (not what lies below it) for the changes in `mask`; the
    // watch follows the directory when it is renamed. False when it cannot be watched.
    bool add(const std::filesystem::path& dir, std::uint32_t mask);
    // The same for `root` and every directory below it.
    bool add_tree(const std::filesystem::path& root, std::uint32_t mask);

    // Reads the changes, in the order they happened, until `wanted` holds for one.
    // False when `give_up` (asked every 100 ms) says so or a minute passes first; the
    // limit only keeps a broken run from hanging the suite.
    [[nodiscard]] bool wait_for(const std::function<bool(const Event&)>& wanted,
                                const std::function<bool()>& give_up = {});

private:
    int fd_;
    std::map<int, std::filesystem::path> dirs_;
};

}  // namespace dorvane::testing
