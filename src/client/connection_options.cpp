#include "client/connection_options.hpp"

#include <charconv>
#include <string_view>

namespace dorvane::client {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view k_space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(k_space);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(k_space);
    return text.substr(first, last - first + 1);
}

template <class F>
void for_each_piece(std::string_view text, F&& f) {
    while (true) {
        const auto comma = text.find(',');
        f(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::uint16_t> read_port(std::string_view piece) {
    std::uint16_t value = 0;
    const auto* end = piece.data() + piece.size();
    const auto [ptr, ec] = std::from_chars(piece.data(), end, value);
    if (piece.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

config::Config ConnectionOptions::to_config() const {
    config::Config config;
    if (!host.has_value()) {
        config.hosts.emplace_back("localhost");
    } else {
        for_each_piece(*host, [&](std::string_view piece) {
            if (!piece.empty()) {
                config.hosts.emplace_back(piece);
            }
        });
        if (config.hosts.empty()) {
            config.hosts.emplace_back();
        }
    }
    config.user = user.value_or("nxd");
    config.db_name = db_name;
    if (port.has_value()) {
        for_each_piece(*port, [&](std::string_view piece) {
            if (auto value = read_port(piece)) {
                config.ports.push_back(*value);
            }
        });
    }
    config.password = password;
    return config;
}

}  // namespace dorvane::client
