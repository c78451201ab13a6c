// A provisioning run fed arbitrary modem bytes, checked tick by tick.
//
// Input: byte 0 picks the wait to start in (1, 3, ..., 19; the machine gets
// there by sending that wait's command). Byte 1 picks the signal text the
// last idle poll left, which the signal check decides on (bits 0-2), and
// whether the tick counter wraps soon (bit 3). The rest is a series of ticks:
// a control byte, then the bytes that arrive before that tick. The control
// byte's low six bits are how many bytes arrive, its top two how far the
// clock moves first. When the input is used up, ticks far apart must bring
// the machine back to idle.
//
// Every tick is held against what the machine must do with what it reads:
// the time-out judged before reading, a token counting only at its first
// occurrence after the first byte, success before error, and what each
// outcome leaves in the log, the reply buffer and the state.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "provisioning/provisioning.h"
#include "tests/core/fakes.h"

namespace {

using S = ProvisioningState;
using Lines = std::vector<std::string>;

// What a wait looks for and where it goes on success.
struct Wait {
    const char* token;
    const char* otherToken;
    bool anyOffset;
    bool looksForError;
    uint32_t limitMs;
    S next;
};

Wait WaitOf(S state)
{
    switch (state) {
    case S::AwaitSignalPoll: return {"OK\r", nullptr, true, false, 3000, S::SendSignalPoll};
    case S::AwaitCheckVersion: return {"OK\r", nullptr, false, true, 3000, S::SendUnlockModule};
    case S::AwaitUnlockModule: return {"OK\r", nullptr, false, true, 3000, S::SendEnterMdn};
    case S::AwaitEnterMdn: return {"OK\r", nullptr, false, true, 3000, S::SendEnterMin};
    case S::AwaitEnterMin: return {"OK\r", nullptr, false, true, 3000, S::SendCommitChanges};
    case S::AwaitCommitChanges: return {"OK\r", nullptr, false, true, 3000, S::BeginWaitForReboot};
    case S::AwaitReboot: return {"+WROM:", "+WIND:", false, true, 30000, S::SendCheckSignalStrength};
    case S::AwaitCheckSignalStrength: return {"OK\r", nullptr, false, true, 3000, S::SendOverAirUpdates};
    case S::AwaitOverAirUpdates: return {"+WROM:", nullptr, false, true, 90000, S::SendDataloggerSettings};
    case S::AwaitDataloggerSettings: return {"OK\r", nullptr, false, true, 90000, S::SendSignalPoll};
    default: break;
    }
    FUZZ_CHECK(!"an await state");
    return {};
}

bool Counts(const std::string& reply, const char* token, bool anyOffset)
{
    const size_t at = reply.find(token);
    return at != std::string::npos && (anyOffset || at > 0);
}

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The last idle value shown, and whether the signal check must bypass the
// over-air update for it (below -90 dBm; an empty text reads as 0).
struct SignalChoice {
    const char* text;
    bool bypass;
};
const SignalChoice kSignalChoices[] = {{"", false},     {"-113", true}, {"-111", true},
                                       {"-91", true},   {"-89", false}, {"-51", false}};

// How far the clock moves before a tick, by the control byte's top bits.
const uint32_t kAdvanceMs[4] = {0, 40, 700, 5000};

const std::string kWarningHeading = "\n---------- Signal Strength Warning ----------\n";
const std::string kBypassLine = "\nBypassing Over-Air-Updates because of weak signal strength \n";

class Run {
public:
    explicit Run(const SignalChoice& signal) : bypass(signal.bypass)
    {
        fields.comPortNumber = 1;
        fields.portBaudRate = 9600;
        fields.detectedBaudText = "9600";
        fields.desiredBaudText = "115200";
        fields.mdnText = "5551234567";
        fields.minText = "5557654321";
        fields.signalText = signal.text;
        port.Open(1, 9600);
    }

    void Tick(const std::string& piece, uint32_t advanceMs, bool timerRuns)
    {
        clock.now += advanceMs;
        // Timer 1: one expiry per 1000 ms.
        if (timerRuns && clock.now - lastTimer >= 1000) {
            machine.OnPollTimer();
            lastTimer = clock.now;
        }
        port.input += piece;

        const Before b{machine.currentState, machine.ReplyBuffer, machine.sendTick, port.input,
                       machine.signalPollDue, clock.now, log.entries.size(), port.commands.size(),
                       view.meter, fields.signalText};
        machine.ProvisioningTick();
        const Lines logged(log.entries.begin() + static_cast<std::ptrdiff_t>(b.logSize), log.entries.end());

        const auto after = static_cast<int32_t>(machine.currentState);
        FUZZ_CHECK(after >= 0 && after <= 19);
        if (IsAwaitState(b.state)) {
            CheckWait(b, logged);
        } else {
            CheckSend(b, logged);
        }
    }

    DialogFields fields;
    ScriptedPort port;
    FakeClock clock;
    RecordingLog log;
    FakeView view;
    ProvisioningMachine machine{fields, port, clock, log, view};
    uint32_t lastTimer = 0;  // the poll timer's latest expiry

private:
    struct Before {
        S state;
        std::string buffer;
        uint32_t sendTick;
        std::string waiting;
        bool pollDue;
        uint32_t now;
        size_t logSize;
        size_t commandCount;
        int meter;
        std::string signalText;
    };

    void CheckIdle()
    {
        FUZZ_CHECK(machine.currentState == S::SendSignalPoll);
        FUZZ_CHECK(machine.ReplyBuffer.empty());
        FUZZ_CHECK(machine.sendTick == 0);
        FUZZ_CHECK(!machine.signalPollDue);
        FUZZ_CHECK(view.startCaption == "Start");
    }

    void CheckDisplayUnchanged(const Before& b)
    {
        FUZZ_CHECK(view.meter == b.meter);
        FUZZ_CHECK(fields.signalText == b.signalText);
    }

    void CheckSend(const Before& b, const Lines& logged)
    {
        CheckDisplayUnchanged(b);
        if (b.state == S::SendSignalPoll && !b.pollDue) {
            FUZZ_CHECK(machine.currentState == S::SendSignalPoll);
            FUZZ_CHECK(port.commands.size() == b.commandCount && logged.empty());
            FUZZ_CHECK(port.input == b.waiting);
            return;
        }
        const auto sent = static_cast<int32_t>(b.state);
        FUZZ_CHECK(static_cast<int32_t>(machine.currentState) == sent + 1);
        FUZZ_CHECK(clock.now == b.now + (b.state == S::SendCheckVersion ? 2000u : 0u));
        FUZZ_CHECK(machine.sendTick == clock.now);
        // A send state never touches what was collected so far.
        FUZZ_CHECK(machine.ReplyBuffer == b.buffer);
        if (b.state == S::BeginWaitForReboot) {
            FUZZ_CHECK(port.commands.size() == b.commandCount);
        } else {
            FUZZ_CHECK(port.commands.size() == b.commandCount + 1);
            const std::string& command = port.commands.back();
            FUZZ_CHECK(command.size() > 1 && command.find('\r') == command.size() - 1);
        }
        // Only the idle poll and the version check drop waiting input.
        const bool discards = b.state == S::SendSignalPoll || b.state == S::SendCheckVersion;
        FUZZ_CHECK(port.input == (discards ? std::string() : b.waiting));
        const size_t lines = b.state == S::SendSignalPoll ? 0 : b.state == S::SendOverAirUpdates ? 2 : 1;
        FUZZ_CHECK(logged.size() == lines);
        FUZZ_CHECK(lines == 0 || logged[0].rfind("\n----------", 0) == 0);
    }

    void CheckWait(const Before& b, const Lines& logged)
    {
        const Wait wait = WaitOf(b.state);
        const bool idlePoll = b.state == S::AwaitSignalPoll;
        const bool live = b.state == S::AwaitOverAirUpdates;

        // The time-out is judged before anything is read.
        if (b.now - b.sendTick >= wait.limitMs) {
            CheckIdle();
            FUZZ_CHECK(port.input == b.waiting);
            if (idlePoll) {
                FUZZ_CHECK(logged.empty());
                FUZZ_CHECK(view.meter == 0 && fields.signalText == "-113");
                return;
            }
            CheckDisplayUnchanged(b);
            FUZZ_CHECK(logged.size() == 2);
            const bool stopFirst = b.state == S::AwaitDataloggerSettings;
            FUZZ_CHECK(logged[stopFirst ? 0 : 1] == kStoppedWithErrorBanner);
            FUZZ_CHECK(Contains(logged[stopFirst ? 1 : 0], " Timed Out"));
            return;
        }

        // Everything waiting at the tick is read, nothing more.
        const std::string reply = b.buffer + b.waiting;
        FUZZ_CHECK(port.input.empty());
        Lines expected;
        if (live && !b.waiting.empty()) {
            expected.push_back(b.waiting);
        }

        const bool success = Counts(reply, wait.token, wait.anyOffset) ||
                             (wait.otherToken != nullptr && Counts(reply, wait.otherToken, wait.anyOffset));
        if (success) {
            FUZZ_CHECK(machine.ReplyBuffer.empty());
            FUZZ_CHECK(machine.sendTick == 0);
            if (!idlePoll && !live) {
                expected.push_back(reply);
            }
            S next = wait.next;
            if (b.state == S::AwaitCheckSignalStrength && bypass) {
                next = S::SendDataloggerSettings;
                expected.push_back(kWarningHeading);
                expected.push_back(kBypassLine);
            }
            if (b.state == S::AwaitDataloggerSettings) {
                expected.push_back(kCompletedBanner);
                CheckIdle();
                // The port re-opens at the rate just stored in the modem.
                FUZZ_CHECK(!port.IsOpen());
                FUZZ_CHECK(fields.detectedBaudText == "115200" && fields.portBaudRate == 115200);
            }
            FUZZ_CHECK(machine.currentState == next);
            FUZZ_CHECK(logged == expected);
            if (idlePoll) {
                CheckIdle();
                CheckPolledDisplay(b);
            } else {
                CheckDisplayUnchanged(b);
            }
            return;
        }

        CheckDisplayUnchanged(b);
        if (wait.looksForError && Counts(reply, "ERROR\r", false)) {
            CheckIdle();
            expected.push_back(reply);
            expected.push_back(kStoppedWithErrorBanner);
            FUZZ_CHECK(logged == expected);
            return;
        }

        // Still waiting: the bytes are kept, nothing else moves.
        FUZZ_CHECK(machine.currentState == b.state);
        FUZZ_CHECK(machine.ReplyBuffer == reply);
        FUZZ_CHECK(machine.sendTick == b.sendTick);
        FUZZ_CHECK(logged == expected);
    }

    // After a finished poll the display is unchanged, or a meter position
    // from 0 to 31 with its matching text.
    void CheckPolledDisplay(const Before& b)
    {
        if (view.meter == b.meter && fields.signalText == b.signalText) {
            return;
        }
        FUZZ_CHECK(view.meter >= 0 && view.meter <= 31);
        FUZZ_CHECK(fields.signalText == (view.meter == 0 ? std::string("-113")
                                                         : "-" + std::to_string(113 - 2 * view.meter)));
    }

    bool bypass;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const auto waitState = static_cast<S>(2 * (data[0] % 10) + 1);
    Run run(kSignalChoices[(data[1] & 7) % 6]);
    if (data[1] & 8) {
        run.clock.now = 0xFFFFFFFFu - 1500;  // the counter wraps during the first wait
    }
    run.lastTimer = run.clock.now;

    // Into the wait by its own send state.
    run.machine.currentState = static_cast<S>(static_cast<int32_t>(waitState) - 1);
    run.machine.signalPollDue = true;
    if (IsRunState(run.machine.currentState)) {
        run.view.startCaption = "Stop";
    }
    run.Tick("", 0, false);
    FUZZ_CHECK(run.machine.currentState == waitState);

    size_t at = 2;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t length = std::min<size_t>(control & 0x3F, size - at);
        run.Tick(std::string(reinterpret_cast<const char*>(data + at), length), kAdvanceMs[control >> 6], true);
        at += length;
    }

    // Whatever was received, waits end by their limits and the machine
    // comes back to idle.
    for (int i = 0; i < 4 && run.machine.currentState != S::SendSignalPoll; ++i) {
        run.Tick("", 100000, false);
    }
    FUZZ_CHECK(run.machine.currentState == S::SendSignalPoll);
    FUZZ_CHECK(run.machine.ReplyBuffer.empty() && run.machine.sendTick == 0);
    return 0;
}
