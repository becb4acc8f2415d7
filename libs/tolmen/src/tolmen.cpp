#include "tolmen/tolmen.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace tolmen {

namespace {

struct Bundle {
    std::unordered_map<std::string, std::string> messages;
};

struct Store {
    std::mutex mutex;
    std::unordered_map<std::string, Bundle> bundles;
    std::vector<std::string> languages;
    std::optional<std::string> chosen;
};

Store& store() {
    static Store s;
    return s;
}

}  // namespace

std::string value_text(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return fmt::format("{}", std::get<double>(value));
}

std::expected<void, TOLMENError> Tolmen::add_resource(std::string_view tag, std::string_view text) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    Bundle& bundle = s.bundles[std::string(tag)];
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t eq = line.find(" = ");
        if (eq == std::string_view::npos) {
            continue;
        }
        bundle.messages.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 3)));
    }
    if (std::find(s.languages.begin(), s.languages.end(), tag) == s.languages.end()) {
        s.languages.emplace_back(tag);
    }
    return {};
}

std::string Tolmen::tolmen(std::string_view key, const Args& args) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (!s.chosen && !s.languages.empty()) {
        s.chosen = s.languages.front();
    }
    const std::string lang = s.chosen.value_or("");
    const std::string* message = nullptr;
    if (auto b = s.bundles.find(lang); b != s.bundles.end()) {
        if (auto m = b->second.messages.find(std::string(key)); m != b->second.messages.end()) {
            message = &m->second;
        }
    }
    if (message == nullptr) {
        return fmt::format("{}: {{{}}}", lang, key);
    }
    std::string out;
    for (std::size_t i = 0; i < message->size();) {
        if (message->compare(i, 2, "{$") == 0) {
            const std::size_t close = message->find('}', i);
            const std::string name = message->substr(i + 2, close - i - 2);
            bool found = false;
            for (const auto& [k, v] : args) {
                if (k == name) {
                    out += value_text(v);
                    found = true;
                    break;
                }
            }
            if (!found) {
                out += message->substr(i, close - i + 1);
            }
            i = close + 1;
        } else {
            out += (*message)[i++];
        }
    }
    return out;
}

void reset_for_tests() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.bundles.clear();
    s.languages.clear();
    s.chosen.reset();
}

}  // namespace tolmen
