// The physical replication slot through which a streaming backup or replica receives
// its WAL: its name and whether it disappears with the WAL connection.
//
// Without a user-given name the slot is temporary and named "dorvane_" and the backup's
// identifier; a user-given name is permanent. Either way the name is lower-cased and
// otherwise sent as given: the replication client refuses a name the server would not
// allow before sending anything.
#pragma once

#include <string>
#include <string_view>

namespace dorvane::remote::replication_slot {

class ReplicationSlotParameters {
public:
    [[nodiscard]] static ReplicationSlotParameters new_(std::string_view name, bool is_temporary);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] bool is_temporary() const { return is_temporary_; }

    friend bool operator==(const ReplicationSlotParameters&, const ReplicationSlotParameters&) = default;

private:
    ReplicationSlotParameters(std::string name, bool is_temporary) : name_(std::move(name)), is_temporary_(is_temporary) {}
    std::string name_;
    bool is_temporary_;
};

}  // namespace dorvane::remote::replication_slot
