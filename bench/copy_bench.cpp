// Copies a data directory into a new directory with the plain copy engine and prints
// the wall-clock seconds it took and the bytes copied: "<seconds> <bytes>".
//
//   copy_bench SOURCE TARGET WORKERS
//
// TARGET must not exist; WORKERS 0 means one worker per logical processor. WAL is
// copied too, as for a stopped cluster.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "errors/chain.hpp"
#include "fs_utils/copy_engine.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE TARGET WORKERS\n", argv[0]);
        return 2;
    }
    namespace fu = dorvane::fs_utils;
    const std::filesystem::path source = argv[1];
    const std::filesystem::path target = argv[2];
    const auto workers = std::stoull(argv[3]);
    std::error_code ec;
    if (!std::filesystem::create_directory(target, ec)) {
        std::fprintf(stderr, "cannot create %s\n", target.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto copied = fu::copy_files_to_backup(fu::BackupType::copy(fu::CopyableObject::new_(source, target)),
                                           fu::CopyParameters::new_(workers, true),
                                           dorvane::progressbar::MaybeProgressBar::empty(), true);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!copied) {
        std::fprintf(stderr, "%s\n", errors::chain_text(copied.error()).c_str());
        return 1;
    }
    std::printf("%.3f %llu\n", took.count(), static_cast<unsigned long long>(*copied));
    return 0;
}
