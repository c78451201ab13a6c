#pragma once

// How a wait judges a modem reply, written out plainly over the whole reply
// at once: the targets hold the machine and its scanner against this, so it
// shares no code with them.

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace model {

// What a wait looks for.
struct Rule {
    std::vector<std::string> success;  // "OK\r", or the reports a restart or an update ends with
    bool successAtAnyOffset = false;   // the idle poll: "OK\r" even at the first byte
    bool errors = true;                // "ERROR\r" and whole extended error lines end the wait
};

inline Rule OkRule() { return {{"OK\r"}}; }
inline Rule RebootRule() { return {{"+WROM:", "+WIND:"}}; }
inline Rule OverAirRule() { return {{"+WROM:"}}; }
inline Rule IdlePollRule() { return {{"OK\r"}, true, false}; }

enum class Kind { Pending, Success, Error };

struct Verdict {
    Kind kind = Kind::Pending;
    std::size_t at = 0;       // where the deciding token starts
    std::size_t lineEnd = 0;  // just past the line that holds it
};

// Past a CR, and past a LF directly behind it.
inline std::size_t PastLineBreak(const std::string& reply, std::size_t breakAt)
{
    std::size_t end = breakAt + 1;
    if (reply[breakAt] == '\r' && end < reply.size() && reply[end] == '\n') {
        ++end;
    }
    return end;
}

// The first final answer decides. Each token is looked at only where it
// first occurs, and counts only when that is after the reply's first byte
// (a success token of the idle poll counts anywhere). An extended error is
// its prefix up to the first CR behind it, and is no answer before that CR.
inline Verdict Judge(const std::string& reply, const Rule& rule)
{
    Verdict best;
    const auto consider = [&](Kind kind, std::size_t at, std::size_t lineEnd) {
        if (best.kind == Kind::Pending || at < best.at) {
            best = {kind, at, lineEnd};
        }
    };
    for (const std::string& token : rule.success) {
        const std::size_t at = reply.find(token);
        if (at == std::string::npos || (at == 0 && !rule.successAtAnyOffset)) {
            continue;
        }
        const std::size_t after = at + token.size();
        std::size_t lineEnd = reply.size();
        if (token.back() == '\r') {
            lineEnd = PastLineBreak(reply, after - 1);
        } else if (const std::size_t brk = reply.find_first_of("\r\n", after); brk != std::string::npos) {
            lineEnd = PastLineBreak(reply, brk);
        }
        consider(Kind::Success, at, lineEnd);
    }
    if (!rule.errors) {
        return best;
    }
    if (const std::size_t at = reply.find("ERROR\r"); at != std::string::npos && at > 0) {
        consider(Kind::Error, at, PastLineBreak(reply, at + 5));
    }
    for (const std::string prefix : {"+CME ERROR:", "+CMS ERROR:"}) {
        const std::size_t at = reply.find(prefix);
        if (at == std::string::npos || at == 0) {
            continue;
        }
        const std::size_t cr = reply.find('\r', at + prefix.size());
        if (cr != std::string::npos) {
            consider(Kind::Error, at, PastLineBreak(reply, cr));
        }
    }
    return best;
}

// The line that holds the deciding answer, the reply cut at `lineEnd`:
// its last line, without the CR and LF that end it.
inline std::string DecidingLine(const std::string& reply, std::size_t lineEnd)
{
    std::string cut = reply.substr(0, lineEnd);
    while (!cut.empty() && (cut.back() == '\r' || cut.back() == '\n')) {
        cut.pop_back();
    }
    const std::size_t lastBreak = cut.find_last_of("\r\n");
    return lastBreak == std::string::npos ? cut : cut.substr(lastBreak + 1);
}

// The C library's reading of a decimal (as atoi, but clamped to int rather
// than undefined past its range); it stops at a zero byte as atoi does.
inline int Decimal(const std::string& text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// What the log shows when a weak signal skips the over-air update.
inline const std::string kWarningHeading = "\n---------- Signal Strength Warning ----------\n";
inline const std::string kBypassLine = "\nBypassing Over-Air-Updates because of weak signal strength \n";

// The meter for an rssi: 1..31 is 2 * rssi - 113 dBm, the rest the floor.
struct Shown {
    int position = 0;
    std::string text = "-113";
};

inline Shown ShownFor(int rssi)
{
    if (rssi < 1 || rssi > 31) {
        return {};
    }
    return {rssi, std::to_string(2 * rssi - 113)};
}

// The value of "+CSQ: " in a reply: present only when its first occurrence
// is after the first byte; readable only with a comma somewhere behind it.
struct Csq {
    bool present = false;
    bool readable = false;
    int rssi = 0;
};

inline Csq ReadCsq(const std::string& reply)
{
    const std::string prefix = "+CSQ: ";
    const std::size_t at = reply.find(prefix);
    if (at == std::string::npos || at == 0) {
        return {};
    }
    const std::size_t start = at + prefix.size();
    const std::size_t comma = reply.find(',', start);
    if (comma == std::string::npos) {
        return {true, false, 0};
    }
    return {true, true, Decimal(reply.substr(start, comma - start))};
}

}  // namespace model
