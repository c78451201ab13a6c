/*
 * Turns the --serve value into an address and a port, and words the log line once the page is
 * served. A bracketed value is split at "]:", any other at its last colon. A bare port keeps the
 * default address.
 */
#include "station/serve_address.h"

#include "provisioning/input_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

bool ServeAddress::Loopback() const
{
    // Only "::1" and dotted addresses starting "127." count as loopback here.
    return address == "::1" || address.rfind("127.", 0) == 0;
}

std::optional<ServeAddress> ParseServeAddress(const std::string& given, std::string& error)
{
    ServeAddress where;
    std::string port = given;
    // "[::1]:8080" gives address "::1" and port "8080".
    if (!given.empty() && given.front() == '[') {
        const auto close = given.find("]:");
        if (close == std::string::npos) {
            error = "--serve wants [ADDRESS]:PORT for an IPv6 address, not " + Quoted(given);
            return std::nullopt;
        }
        where.address = given.substr(1, close - 1);
        port = given.substr(close + 2);
    } else if (const auto colon = given.rfind(':'); colon != std::string::npos) {
        where.address = given.substr(0, colon);
        port = given.substr(colon + 1);
        if (where.address.find(':') != std::string::npos) {
            error = "--serve: an IPv6 address goes in brackets, [ADDRESS]:PORT, not " + Quoted(given);
            return std::nullopt;
        }
    }
    // Port 0: any free one, which the log names.
    if (where.address.empty() || port.empty() || !AllDigits(port) || port.size() > 5 || std::stoul(port) > 65535) {
        error = "--serve wants [ADDRESS:]PORT, a port 0 to 65535, not " + Quoted(given);
        return std::nullopt;
    }
    // An in6_addr is large enough for either family's result. Only whether the parse succeeds is
    // used.
    in6_addr any{};
    if (::inet_pton(AF_INET, where.address.c_str(), &any) != 1 &&
        ::inet_pton(AF_INET6, where.address.c_str(), &any) != 1) {
        error = "--serve wants an IP address (127.0.0.1, 0.0.0.0, [::1]), not " + Quoted(where.address);
        return std::nullopt;
    }
    where.port = static_cast<uint16_t>(std::stoul(port));
    return where;
}

std::string ServeNotice(const ServeAddress& where, uint16_t port, const std::string& setting)
{
    // An IPv6 address is bracketed in the URL so its colons are not read as the port's.
    std::string notice = "the shop's page is served at http://" +
                         (where.address.find(':') != std::string::npos ? "[" + where.address + "]" : where.address) +
                         ":" + std::to_string(port) + "/";
    if (!where.Loopback())
        notice += " to other hosts too, as " + setting + " names " + where.address + " (read only)";
    return notice;
}
