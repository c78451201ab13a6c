// The signal readings on arbitrary replies: the idle poll, the run's own
// signal check, and the two conversions they use.
//
// The input is taken whole as text for ParseDecimal, and as the modem's reply
// to "AT+CSQ\r": its first half arrives before one tick, the rest before the
// next. The idle poll reads its whole reply; the signal check reads only up
// to the end of the line that decided it, and its value (when readable)
// decides the over-air bypass, else the last idle value does. Whatever the
// reply, the meter ends at 0..31 and the text beside it is "-113" or "-"
// and an odd number from 51 to 111 that matches the meter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/reply_model.h"
#include "provisioning/provisioning.h"
#include "provisioning/signal_strength.h"
#include "tests/support/fakes.h"

namespace {

using S = ProvisioningState;
using Lines = std::vector<std::string>;

const std::string kUnchanged = "unchanged";
const std::string kHeading = "\n---------- Check Signal Strength ----------\n";
const std::string kTimeoutText = "Check Signal Strength (AT+CSQ) Timed Out";
constexpr uint32_t kLimitMs = 3000;
constexpr uint32_t kStepMs = 10;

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

void FuzzConversions(const std::string& input)
{
    const int value = ParseDecimal(input);
    FUZZ_CHECK(value == model::Decimal(input));
    const SignalReading reading = ReadingForRssi(value);
    const model::Shown expected = model::ShownFor(value);
    FUZZ_CHECK(reading.position == expected.position && reading.text == expected.text);
    CheckShown(reading.position, reading.text);
}

// The two halves of the reply, in the order they arrive.
std::vector<std::string> Halves(const std::string& input)
{
    const size_t half = input.size() / 2;
    return {input.substr(0, half), input.substr(half)};
}

struct Rig {
    explicit Rig(const std::string& signalText)
    {
        fields.comPortNumber = 1;
        fields.portBaudRate = 9600;
        fields.desiredBaudText = "115200";
        fields.mdnText = "5551234567";
        fields.minText = "5557654321";
        fields.signalText = signalText;
        port.Open(1, 9600);
    }

    DialogFields fields;
    ScriptedPort port;
    FakeClock clock;
    RecordingLog log;
    FakeView view;
    ProvisioningMachine machine{fields, port, clock, log, view};
};

Lines LoggedSince(const Rig& rig, size_t count)
{
    return Lines(rig.log.entries.begin() + static_cast<std::ptrdiff_t>(count), rig.log.entries.end());
}

void FuzzIdlePoll(const std::string& input)
{
    Rig rig(kUnchanged);
    ProvisioningMachine& machine = rig.machine;

    machine.OnPollTimer();
    FUZZ_CHECK(machine.ProvisioningTick() == NextTick::OnInputOrAfter(kLimitMs));
    FUZZ_CHECK(machine.currentState == S::AwaitSignalPoll);
    FUZZ_CHECK(rig.port.commands == Lines{"AT+CSQ\r"});
    const uint32_t sent = rig.clock.now;

    std::string collected;
    bool ended = false;
    std::optional<model::Shown> expected;  // none: the display stays as it was
    for (const std::string& piece : Halves(input)) {
        rig.clock.now += kStepMs;
        rig.port.input += piece;
        collected += piece;
        const NextTick wanted = machine.ProvisioningTick();
        // "OK\r" anywhere ends the poll, the very first byte included, and
        // errors are not looked for.
        const model::Verdict verdict = model::Judge(collected, model::IdlePollRule());
        FUZZ_CHECK(verdict.kind != model::Kind::Error);
        if (verdict.kind == model::Kind::Success) {
            FUZZ_CHECK(wanted == NextTick::AtTimer());
            // The whole reply is read, not only up to its OK.
            const model::Csq csq = model::ReadCsq(collected);
            if (csq.present) {
                expected = model::ShownFor(csq.readable ? csq.rssi : 0);
            }
            ended = true;
            break;
        }
        FUZZ_CHECK(machine.currentState == S::AwaitSignalPoll);
        FUZZ_CHECK(machine.ReplyBuffer == collected);
        FUZZ_CHECK(wanted == NextTick::OnInputOrAfter(kLimitMs - (rig.clock.now - sent)));
    }
    if (!ended) {
        rig.clock.now = sent + kLimitMs;
        FUZZ_CHECK(machine.ProvisioningTick() == NextTick::AtTimer());
        FUZZ_CHECK(machine.UnansweredPolls() == 1);
        // Unanswered: the meter at its bottom and no text, not a reading.
        FUZZ_CHECK(rig.view.meter == 0 && rig.fields.signalText.empty());
        FUZZ_CHECK(machine.currentState == S::SendSignalPoll);
        FUZZ_CHECK(rig.log.entries.empty());
        return;
    }

    // Every end of a poll is a reset to idle, and the idle poll logs nothing.
    FUZZ_CHECK(machine.currentState == S::SendSignalPoll);
    FUZZ_CHECK(machine.ReplyBuffer.empty() && machine.sendTick == 0 && !machine.signalPollDue);
    FUZZ_CHECK(rig.log.entries.empty());
    FUZZ_CHECK(rig.view.runs.empty());
    if (expected) {
        FUZZ_CHECK(rig.view.meter == expected->position);
        FUZZ_CHECK(rig.fields.signalText == expected->text);
        CheckShown(rig.view.meter, rig.fields.signalText);
    } else {
        FUZZ_CHECK(rig.view.meter == -1);
        FUZZ_CHECK(rig.fields.signalText == kUnchanged);
    }
}

// The run's signal check on the same reply, after an idle poll that left
// `idleText` beside the meter.
void FuzzSignalCheck(const std::string& input, const std::string& idleText)
{
    Rig rig(idleText);
    ProvisioningMachine& machine = rig.machine;
    machine.OnStartStop();
    rig.port.Open(1, 9600);
    machine.currentState = S::SendCheckSignalStrength;
    FUZZ_CHECK(machine.ProvisioningTick() == NextTick::OnInputOrAfter(kLimitMs));
    FUZZ_CHECK(rig.port.commands == Lines{"AT+CSQ\r"});
    FUZZ_CHECK(rig.log.entries.back() == kHeading);
    const size_t logBefore = rig.log.entries.size();
    const uint32_t sent = rig.clock.now;

    std::string collected;
    model::Verdict verdict;
    for (const std::string& piece : Halves(input)) {
        rig.clock.now += kStepMs;
        rig.port.input += piece;
        collected += piece;
        const NextTick wanted = machine.ProvisioningTick();
        verdict = model::Judge(collected, model::OkRule());
        if (verdict.kind != model::Kind::Pending) {
            FUZZ_CHECK(wanted == (verdict.kind == model::Kind::Success ? NextTick::Now() : NextTick::AtTimer()));
            break;
        }
        FUZZ_CHECK(machine.currentState == S::AwaitCheckSignalStrength);
        FUZZ_CHECK(machine.ReplyBuffer == collected);
        FUZZ_CHECK(wanted == NextTick::OnInputOrAfter(kLimitMs - (rig.clock.now - sent)));
        FUZZ_CHECK(rig.log.entries.size() == logBefore);
    }
    const Lines logged = LoggedSince(rig, logBefore);

    std::optional<int> dbm;  // what the run's report must say of its own reading
    bool bypassed = false;
    Lines expected;
    switch (verdict.kind) {
    case model::Kind::Pending:
        // Time-out: what did come is logged before the time-out text.
        rig.clock.now = sent + kLimitMs;
        FUZZ_CHECK(machine.ProvisioningTick() == NextTick::AtTimer());
        if (!collected.empty()) {
            expected.push_back(collected);
        }
        expected.push_back(kTimeoutText);
        expected.push_back(kStoppedWithErrorBanner);
        FUZZ_CHECK(LoggedSince(rig, logBefore) == expected);
        FUZZ_CHECK(rig.view.meter == -1 && rig.fields.signalText == idleText);
        break;
    case model::Kind::Error:
        FUZZ_CHECK((logged == Lines{collected, kStoppedWithErrorBanner}));
        FUZZ_CHECK(rig.view.meter == -1 && rig.fields.signalText == idleText);
        break;
    case model::Kind::Success: {
        // Only the reply up to its deciding line is this step's; the rest
        // stays for the next wait.
        const std::string reply = collected.substr(0, verdict.lineEnd);
        FUZZ_CHECK(machine.ReplyBuffer == collected.substr(verdict.lineEnd));
        expected = {reply};
        const model::Csq csq = model::ReadCsq(reply);
        std::string decidingText = idleText;
        if (csq.present && csq.readable) {
            const model::Shown shown = model::ShownFor(csq.rssi);
            FUZZ_CHECK(rig.view.meter == shown.position && rig.fields.signalText == shown.text);
            CheckShown(rig.view.meter, rig.fields.signalText);
            decidingText = shown.text;
            dbm = model::Decimal(shown.text);
        } else {
            FUZZ_CHECK(rig.view.meter == -1 && rig.fields.signalText == idleText);
        }
        bypassed = model::Decimal(decidingText) < -90;
        if (bypassed) {
            expected.push_back(model::kWarningHeading);
            expected.push_back(model::kBypassLine);
        }
        FUZZ_CHECK(logged == expected);
        FUZZ_CHECK(machine.currentState ==
                   (bypassed ? S::SendDataloggerSettings : S::SendOverAirUpdates));
        FUZZ_CHECK(machine.IsRunning());
        // The next step goes out, then times out: the run ends and reports.
        machine.ProvisioningTick();
        rig.clock.now += 100000;
        machine.ProvisioningTick();
        break;
    }
    }

    FUZZ_CHECK(machine.currentState == S::SendSignalPoll && !machine.IsRunning());
    FUZZ_CHECK(rig.view.runs.size() == 1);
    const RunReport& report = rig.view.runs[0];
    FUZZ_CHECK(report.result == RunOutcome::Error);
    FUZZ_CHECK(report.failedStep == (verdict.kind != model::Kind::Success ? "Check Signal Strength"
                                     : bypassed                           ? "Set Datalogger Settings"
                                                                          : "Over-Air-Updates"));
    FUZZ_CHECK(report.signalDbm == dbm);
    FUZZ_CHECK(report.ota == (bypassed ? std::optional(OtaOutcome::Bypassed) : std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    FuzzConversions(input);
    FuzzIdlePoll(input);
    // Idle values either side of the bypass threshold, and none at all.
    for (const char* idle : {"", "-113", "-91", "-89"}) {
        FuzzSignalCheck(input, idle);
    }
    return 0;
}
