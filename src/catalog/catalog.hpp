// The catalog of one backups directory.
//
// Placeholder interface: loading, saving and the records land with the catalog
// module; the frame already calls these two entry points.
#pragma once

#include <expected>
#include <filesystem>

#include "errors/error.hpp"

namespace dorvane::catalog {

enum class ErrorKind { CommonError };
using Error = ::errors::Error<ErrorKind>;

struct Catalog {
    std::filesystem::path dir;

    // An empty catalog that is never loaded or saved.
    [[nodiscard]] static Catalog new_stub(std::filesystem::path path) { return Catalog{std::move(path)}; }
    // Loads catalog.json from `dir` (creating it unless `no_create`).
    [[nodiscard]] static std::expected<Catalog, Error> load_or_create(const std::filesystem::path& dir,
                                                                      bool cancel_in_progress, bool no_create);
};

}  // namespace dorvane::catalog
