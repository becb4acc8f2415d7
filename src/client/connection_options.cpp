#include "client/connection_options.hpp"

#include <charconv>

#include <fmt/format.h>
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

// Digits only: from_chars would also take a sign.
std::optional<std::uint16_t> read_port(std::string_view piece) {
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint16_t value = 0;
    const auto* end = piece.data() + piece.size();
    const auto [ptr, ec] = std::from_chars(piece.data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<std::vector<std::uint16_t>, std::string> parse_ports(std::string_view text) {
    std::vector<std::uint16_t> ports;
    std::string fault;
    for_each_piece(text, [&](std::string_view piece) {
        if (!fault.empty()) {
            return;
        }
        if (auto value = read_port(piece)) {
            ports.push_back(*value);
        } else {
            fault = piece.empty() ? std::string("an empty port") : fmt::format("\"{}\" is not a port", piece);
        }
    });
    if (!fault.empty()) {
        return std::unexpected(fault + "; a port is a whole number from 1 to 65535, several are separated by commas");
    }
    return ports;
}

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
        // The command line has refused a text that does not read (`parse_ports`).
        config.ports = parse_ports(*port).value_or(std::vector<std::uint16_t>{});
    }
    config.password = password;
    config.timeout_seconds = timeout_seconds;
    return config;
}

}  // namespace dorvane::client
