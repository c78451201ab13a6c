// The modem simulator's command handling on arbitrary bytes from the line.
//
// Input: byte 0 chooses options and faults (bit 0 echo, 1 never echo, 2 zero
// byte in replies, 3 garbage in replies, 4 over-air update fails, 5 rssi
// drift, 6 never comes back from a restart, 7 unsolicited lines). Byte 1
// chooses the modem's starting rate (bits 0-3) and faults for single
// commands (bit 4 silent, 5 ERROR for AT+WMDN, 6 no answer to AT+CSQ,
// 7 "+CME ERROR" for AT+WIMI). The rest is a series of chunks: a control byte, then
// the bytes the other side sends. Control bits 0-4 are the chunk's length,
// bit 5 sends it at a wrong speed, bits 6-7 say how far time moves first.
//
// After every chunk the modem's state must hold together: stored numbers are
// 10 to 15 digits, settings within their ranges, rates known ones, every
// heard command answered exactly once (unless told not to), and no timed
// event left overdue.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/modem_core.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = ModemCore::Clock::time_point;

const int kRates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
const std::chrono::milliseconds kAdvance[4] = {0ms, 20ms, 600ms, 2500ms};

void CheckNumber(const std::string& number)
{
    if (number.empty()) {
        return;
    }
    FUZZ_CHECK(number.size() >= 10 && number.size() <= 15);
    FUZZ_CHECK(std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

class Line {
public:
    explicit Line(uint8_t flags, uint8_t rateChoice)
        : options(MakeOptions(flags, rateChoice)), core(options), now(TimePoint{} + 1h)
    {
        core.Begin(now);
    }

    void Chunk(const std::string& bytes, bool wrongSpeed, std::chrono::milliseconds advance)
    {
        now += advance;
        core.Advance(now);
        FUZZ_CHECK(core.NextEvent() > now);
        TakeOutput();

        const int rate = core.State().currentRate;
        const int peer = wrongSpeed ? (rate == 9600 ? 4800 : 9600) : rate;
        const size_t heardBefore = core.State().commands.size();
        core.Receive(bytes.data(), bytes.size(), peer, now);
        FUZZ_CHECK(core.State().peerRate == peer);
        for (size_t i = heardBefore; i < core.State().commands.size(); ++i) {
            if (core.State().commands[i].find("+CDV") != std::string::npos) {
                ++updateCommands;
            }
        }
        if (wrongSpeed) {
            sentGarbled += bytes.size();
        }
        FUZZ_CHECK(core.NextEvent() > now);
        TakeOutput();
        Check();
    }

private:
    static ModemCore::Options MakeOptions(uint8_t flags, uint8_t rateChoice)
    {
        ModemCore::Options o;
        o.baudRate = kRates[(rateChoice & 15) % 9];
        o.echo = flags & 1;
        o.faults.noEcho = flags & 2;
        o.faults.zeroByte = flags & 4;
        o.faults.garbageBytes = (flags & 8) ? 2 : 0;
        o.faults.otaError = flags & 16;
        o.rssiDrift = flags & 32;
        o.faults.neverRestart = flags & 64;
        if (flags & 128) {
            o.unsolicited.push_back({"RING", 100ms, 700ms});
        }
        o.faults.silent = rateChoice & 16;
        if (rateChoice & 32) {
            o.faults.errorOn.push_back("AT+WMDN");
        }
        if (rateChoice & 64) {
            o.faults.noAnswerOn.push_back("AT+CSQ");
        }
        if (rateChoice & 128) {
            o.faults.cmeErrorOn.push_back("AT+WIMI");
        }
        return o;
    }

    // What the simulator's line loop does with the output: a rate change
    // takes effect, bytes go out.
    void TakeOutput()
    {
        auto& out = core.Output();
        while (!out.empty()) {
            OutItem item = std::move(out.front());
            out.pop_front();
            FUZZ_CHECK(item.due <= now);  // nothing here is delayed
            if (item.kind == OutItem::Kind::SwitchRate) {
                FUZZ_CHECK(ModemCore::IsKnownRate(item.rate));
                core.SetCurrentRate(item.rate);
                continue;
            }
            FUZZ_CHECK(!item.bytes.empty());
            FUZZ_CHECK(!options.faults.silent);
            // An echo ends in a bare CR, whatever it holds; a reply ends in
            // its result line, which damage leaves in place.
            if (item.bytes.ends_with("OK\r\n") || item.bytes.ends_with("ERROR\r\n") ||
                (item.bytes.ends_with("\r\n") && item.bytes.find("+CME ERROR: ") != std::string::npos)) {
                ++results;
            }
        }
    }

    void Check()
    {
        const ModemState& s = core.State();
        CheckNumber(s.mdn);
        CheckNumber(s.min);
        CheckNumber(s.committedMdn);
        CheckNumber(s.committedMin);

        FUZZ_CHECK(ModemCore::IsKnownRate(s.currentRate));
        FUZZ_CHECK(s.storedRate == 0 || ModemCore::IsKnownRate(s.storedRate));
        FUZZ_CHECK(s.profileSaved == (s.storedRate != 0));
        FUZZ_CHECK(s.s0 >= 0 && s.s0 <= 255);
        FUZZ_CHECK(s.cicb >= 0 && s.cicb <= 2);
        FUZZ_CHECK(s.ifc.size() == 3 && s.ifc[0] >= '0' && s.ifc[0] <= '2' && s.ifc[1] == ',' &&
                   s.ifc[2] >= '0' && s.ifc[2] <= '2');
        if (options.rssiDrift) {
            FUZZ_CHECK(s.rssi >= options.rssi - 3 && s.rssi <= options.rssi + 3);
        } else {
            FUZZ_CHECK(s.rssi == options.rssi);
        }

        FUZZ_CHECK(s.restarts <= s.commits);
        FUZZ_CHECK(!s.restarting || s.commits > 0);
        if (options.faults.neverRestart) {
            FUZZ_CHECK(s.restarts == 0);
        }
        FUZZ_CHECK(static_cast<size_t>(s.otaCompleted) <= updateCommands);
        FUZZ_CHECK(s.garbledBytes <= sentGarbled);

        size_t answerable = 0;
        for (const std::string& command : s.commands) {
            FUZZ_CHECK(command.size() >= 2 && command.size() <= 512);
            FUZZ_CHECK((command[0] == 'A' || command[0] == 'a') && (command[1] == 'T' || command[1] == 't'));
            FUZZ_CHECK(command.find_first_of("\r\n") == std::string::npos);
            const bool unanswered = !options.faults.noAnswerOn.empty() && command.compare(2, 4, "+CSQ") == 0;
            answerable += unanswered ? 0 : 1;
        }
        // One result per heard command; a failed over-air update adds its own
        // ERROR line.
        const size_t heard = options.faults.silent ? 0 : answerable;
        FUZZ_CHECK(results >= heard);
        FUZZ_CHECK(results - heard <= (options.faults.otaError ? updateCommands : 0));
    }

    ModemCore::Options options;
    ModemCore core;
    TimePoint now;
    size_t results = 0;
    size_t updateCommands = 0;
    size_t sentGarbled = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    Line line(data[0], data[1]);
    size_t at = 2;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t length = std::min<size_t>(control & 0x1F, size - at);
        line.Chunk(std::string(reinterpret_cast<const char*>(data + at), length), control & 0x20,
                   kAdvance[control >> 6]);
        at += length;
    }
    return 0;
}
