// The idle signal poll on arbitrary replies, and the two conversions it uses.
//
// The input is taken whole as text for ParseDecimal, and as the modem's reply
// to "AT+CSQ\r": its first half arrives before one tick, the rest before the
// next. Whatever the reply, the meter ends at 0..31 and the text beside it
// is "-113" or "-" and an odd number from 51 to 111 that matches the meter.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "provisioning/provisioning.h"
#include "provisioning/signal_strength.h"
#include "tests/core/fakes.h"

namespace {

using S = ProvisioningState;

// The C library's reading of a decimal, clamped to int: what ParseDecimal
// must agree with (it reads only up to the first zero byte, as does strtoll).
int ReferenceDecimal(const std::string& text)
{
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

void CheckShown(int position, const std::string& text)
{
    FUZZ_CHECK(position >= 0 && position <= 31);
    if (position == 0) {
        FUZZ_CHECK(text == "-113");
    } else {
        FUZZ_CHECK(text == "-" + std::to_string(113 - 2 * position));
    }
    // The text alone: "-113" or an odd value from -111 to -51.
    FUZZ_CHECK(text.size() >= 3 && text[0] == '-');
    const int magnitude = std::atoi(text.c_str() + 1);
    FUZZ_CHECK(text == "-113" || (magnitude >= 51 && magnitude <= 111 && magnitude % 2 == 1));
    FUZZ_CHECK(text == "-" + std::to_string(magnitude));
}

// What a finished poll shows for `reply`; false when it leaves the display
// as it was (no "+CSQ: " after the first byte).
bool ExpectedDisplay(const std::string& reply, int* position, std::string* text)
{
    const std::string prefix = "+CSQ: ";
    const size_t at = reply.find(prefix);
    if (at == std::string::npos || at == 0) {
        return false;
    }
    const size_t start = at + prefix.size();
    const size_t comma = reply.find(',', start);
    const int rssi = comma == std::string::npos ? 0 : ReferenceDecimal(reply.substr(start, comma - start));
    *position = rssi >= 1 && rssi <= 31 ? rssi : 0;
    *text = *position == 0 ? "-113" : "-" + std::to_string(113 - 2 * rssi);
    return true;
}

void FuzzConversions(const std::string& input)
{
    const int value = ParseDecimal(input);
    FUZZ_CHECK(value == ReferenceDecimal(input));
    const SignalReading reading = ReadingForRssi(value);
    CheckShown(reading.position, reading.text);
    FUZZ_CHECK((value >= 1 && value <= 31) ? reading.position == value : reading.position == 0);
}

void FuzzIdlePoll(const std::string& input)
{
    const std::string kUnchanged = "unchanged";
    DialogFields fields;
    fields.comPortNumber = 1;
    fields.portBaudRate = 9600;
    fields.signalText = kUnchanged;
    ScriptedPort port;
    FakeClock clock;
    RecordingLog log;
    FakeView view;
    ProvisioningMachine machine(fields, port, clock, log, view);

    machine.OnPollTimer();
    machine.ProvisioningTick();
    FUZZ_CHECK(machine.currentState == S::AwaitSignalPoll);
    FUZZ_CHECK(port.commands.size() == 1 && port.commands[0] == "AT+CSQ\r");

    const size_t half = input.size() / 2;
    const std::string pieces[2] = {input.substr(0, half), input.substr(half)};
    std::string collected;
    bool expectShown = false;
    int expectedPosition = -1;
    std::string expectedText = kUnchanged;
    for (const std::string& piece : pieces) {
        clock.now += 10;
        port.input += piece;
        collected += piece;
        machine.ProvisioningTick();
        if (machine.currentState != S::AwaitSignalPoll) {
            // "OK\r" anywhere ends the poll, the very first byte included.
            FUZZ_CHECK(collected.find("OK\r") != std::string::npos);
            expectShown = ExpectedDisplay(collected, &expectedPosition, &expectedText);
            break;
        }
        FUZZ_CHECK(collected.find("OK\r") == std::string::npos);
        FUZZ_CHECK(machine.ReplyBuffer == collected);
    }
    if (machine.currentState == S::AwaitSignalPoll) {
        clock.now += 3000;
        machine.ProvisioningTick();
        expectShown = true;
        expectedPosition = 0;
        expectedText = "-113";
    }

    // Every end of a poll is a reset to idle, and the idle poll logs nothing.
    FUZZ_CHECK(machine.currentState == S::SendSignalPoll);
    FUZZ_CHECK(machine.ReplyBuffer.empty() && machine.sendTick == 0 && !machine.signalPollDue);
    FUZZ_CHECK(log.entries.empty());
    if (expectShown) {
        FUZZ_CHECK(view.meter == expectedPosition);
        FUZZ_CHECK(fields.signalText == expectedText);
        CheckShown(view.meter, fields.signalText);
    } else {
        FUZZ_CHECK(view.meter == -1);
        FUZZ_CHECK(fields.signalText == kUnchanged);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    FuzzConversions(input);
    FuzzIdlePoll(input);
    return 0;
}
