#include "catalog/catalog.hpp"

namespace dorvane::catalog {

std::expected<Catalog, Error> Catalog::load_or_create(const std::filesystem::path& dir, bool, bool) {
    return Catalog{dir};
}

}  // namespace dorvane::catalog
