#include "remote/replication_slot.hpp"

namespace dorvane::remote::replication_slot {

ReplicationSlotParameters ReplicationSlotParameters::new_(std::string_view name, bool is_temporary) {
    std::string text = is_temporary ? "dorvane_" + std::string(name) : std::string(name);
    // Only ASCII letters change: the server accepts nothing but lower-case ASCII
    // letters, digits and "_" in a slot name, so a name with any other character is
    // refused before it is sent, whatever its case.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ReplicationSlotParameters(std::move(text), is_temporary);
}

}  // namespace dorvane::remote::replication_slot
