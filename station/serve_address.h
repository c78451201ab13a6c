#pragma once

#include <cstdint>
#include <optional>
#include <string>

// --serve [ADDR:]PORT: where the shop's page is served. The address is
// 127.0.0.1 unless the user names another.
struct ServeAddress {
    std::string address = "127.0.0.1";
    uint16_t port = 0;

    bool Loopback() const;
};
// "8080", "0.0.0.0:8080", "[::1]:8080"; why not, in `error`.
std::optional<ServeAddress> ParseServeAddress(const std::string& given, std::string& error);

// What the log says once the page is served (port: the one listened on);
// an address other hosts can reach is said to be the user's choice, made
// in `setting`.
std::string ServeNotice(const ServeAddress& where, uint16_t port, const std::string& setting = "--serve");
