// An environment variable set or cleared for the life of a guard, for tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace dorvane::testing {

class EnvGuard {
public:
    // Sets `name` to `value`, or clears it for none; the old value comes back when the
    // guard is released.
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~EnvGuard() { set(old_); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace dorvane::testing
