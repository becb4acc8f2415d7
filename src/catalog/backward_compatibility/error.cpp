/*
 * Builds the errors that the conversion steps return, each from a kind, a message and the failure
 * behind it as the cause. Two kinds take a keyed message, the others carry their own name as plain
 * text and leave the explanation to the cause.
 */
#include "catalog/backward_compatibility/error.hpp"

namespace dorvane::catalog::backward_compatibility {

using ::errors::Message;

Error seek_catalog_error(const std::filesystem::path& path, ::errors::IoError source) {
    return Error(ErrorKind::SeekCatalogError,
                 Message::keyed("seek_catalog_error", {{"path", ::errors::path_text(path)}}),
                 ::errors::share(std::move(source)));
}
// The reason is only a string, so it is wrapped in a `TextError` to become a link in the cause
// chain.
Error can_not_parse_catalog_within_known_versions(std::string reason) {
    return Error(ErrorKind::CanNotParseCatalogWithinKnownVersions,
                 Message::keyed("can_not_parse_catalog_within_known_versions"),
                 ::errors::share(::errors::TextError(std::move(reason))));
}
Error catalog_error(catalog::Error source) {
    return Error(ErrorKind::CatalogError, Message::text("CatalogError"), ::errors::share(std::move(source)));
}
// Takes a cause that is already shared, because a deletion can fail with errors of different
// types.
Error remove_error(::errors::CausePtr source) {
    return Error(ErrorKind::RemoveError, Message::text("RemoveError"), std::move(source));
}
Error directory_error(directory::Error source) {
    return Error(ErrorKind::DirectoryError, Message::text("DirectoryError"), ::errors::share(std::move(source)));
}
Error versions_error(versions::Error source) {
    return Error(ErrorKind::VersionsError, Message::text("VersionsError"), ::errors::share(std::move(source)));
}

}  // namespace dorvane::catalog::backward_compatibility
