// The signal readings on arbitrary replies: the idle poll, the run's own
// signal check, and the two conversions they use.
//
// The input is taken whole as text for ParseDecimal, and as the modem's reply
// to "AT+CSQ\r": its first half arrives before one tick, the rest before the
// next. The idle poll reads its whole reply; the signal check reads only up
// to the end of the line that decided it, and its value (when readable)
// decides the over-air bypass, else the last idle reading does. Whatever the
// reply, a reading puts the meter at 0..31 with -113 dBm at 0 and an odd
// value from -111 to -51 dBm that matches the meter above it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/reply_model.h"
#include "provisioning/provisioning.h"
#include "provisioning/signal_strength.h"
#include "tests/support/fakes.h"

namespace {

using Lines = std::vector<std::string>;

const PortId kPort{"/dev/ttyFUZZ", "COM1"};
const RunInputs kInputs{"5551234567", "5557654321", 115200, kPort};
const std::string kHeading = "\n---------- Check Signal Strength ----------\n";
const std::string kTimeoutText = "Check Signal Strength (AT+CSQ) Timed Out";
constexpr uint32_t kLimitMs = 3000;
constexpr uint32_t kPollPeriodMs = 1000;
constexpr uint32_t kStepMs = 10;

void CheckShown(int position, int dbm)
{
    FUZZ_CHECK(position >= 0 && position <= 31);
    FUZZ_CHECK(dbm == (position == 0 ? -113 : 2 * position - 113));
    // The value alone: -113, or an odd value from -111 to -51.
    FUZZ_CHECK(dbm == -113 || (dbm >= -111 && dbm <= -51 && dbm % 2 != 0));
}

void CheckShown(const SignalRead& read)
{
    FUZZ_CHECK(read.dbm.has_value());
    CheckShown(read.meterPosition, *read.dbm);
}

bool Same(const SignalRead& read, const model::Shown& shown)
{
    return read.meterPosition == shown.position && read.dbm == model::Decimal(shown.text);
}

void FuzzConversions(const std::string& input)
{
    const int value = ParseDecimal(input);
    FUZZ_CHECK(value == model::Decimal(input));
    const SignalReading reading = ReadingForRssi(value);
    const model::Shown expected = model::ShownFor(value);
    FUZZ_CHECK(reading.position == expected.position && reading.dbm == model::Decimal(expected.text));
    CheckShown(reading.position, reading.dbm);
}

// The two halves of the reply, in the order they arrive.
std::vector<std::string> Halves(const std::string& input)
{
    const size_t half = input.size() / 2;
    return {input.substr(0, half), input.substr(half)};
}

struct Rig {
    Rig() { machine.Attach(kPort, 9600); }

    ScriptedPort port;
    FakeClock clock;
    RecordingEvents events;
    ProvisioningMachine machine{port, clock, events};
};

Lines LoggedSince(const Rig& rig, size_t count)
{
    return Lines(rig.events.log.begin() + static_cast<std::ptrdiff_t>(count), rig.events.log.end());
}

// An idle poll, from when it is due, that gets `reply`.
void IdlePoll(Rig& rig, const std::string& reply)
{
    rig.clock.now += kPollPeriodMs;
    FUZZ_CHECK(rig.machine.ProvisioningTick() == NextTick::OnInputOrAfter(kLimitMs));
    FUZZ_CHECK(!rig.port.commands.empty() && rig.port.commands.back() == "AT+CSQ\r");
    rig.port.input += reply;
    rig.machine.ProvisioningTick();
}

void FuzzIdlePoll(const std::string& input)
{
    Rig rig;
    ProvisioningMachine& machine = rig.machine;

    rig.clock.now += kPollPeriodMs;
    FUZZ_CHECK(machine.ProvisioningTick() == NextTick::OnInputOrAfter(kLimitMs));
    FUZZ_CHECK(rig.port.commands == Lines{"AT+CSQ\r"});
    const uint32_t sent = rig.clock.now;

    std::string collected;
    bool ended = false;
    std::optional<model::Shown> expected;  // none: no reading is told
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
            // Idle again: the next poll a period later.
            FUZZ_CHECK(wanted == NextTick::After(kPollPeriodMs));
            // The whole reply is read, not only up to its OK.
            const model::Csq csq = model::ReadCsq(collected);
            if (csq.present) {
                expected = model::ShownFor(csq.readable ? csq.rssi : 0);
            }
            ended = true;
            break;
        }
        FUZZ_CHECK(wanted == NextTick::OnInputOrAfter(kLimitMs - (rig.clock.now - sent)));
        FUZZ_CHECK(rig.events.signals.empty());
    }
    FUZZ_CHECK(rig.events.log.empty());
    FUZZ_CHECK(rig.events.runs.empty());
    if (!ended) {
        rig.clock.now = sent + kLimitMs;
        FUZZ_CHECK(machine.ProvisioningTick() == NextTick::After(kPollPeriodMs));
        // Unanswered: the meter at its bottom and no reading, told once.
        FUZZ_CHECK(rig.events.signals.size() == 1);
        FUZZ_CHECK(rig.events.signals[0].meterPosition == 0 && !rig.events.signals[0].dbm);
        FUZZ_CHECK(rig.events.log.empty());
        // One unanswered poll so far: two more, and the cycle after them
        // looks for the modem at the fastest rate.
        for (int i = 0; i < 2; ++i) {
            IdlePoll(rig, "");
            rig.clock.now += kLimitMs;
            FUZZ_CHECK(machine.ProvisioningTick() == NextTick::After(kPollPeriodMs));
            FUZZ_CHECK(rig.port.lastBaudRate == 9600);
        }
        rig.clock.now += kPollPeriodMs;
        machine.ProvisioningTick();
        FUZZ_CHECK(rig.port.lastBaudRate == 115200 && rig.port.commands.back() == "AT+CSQ\r");
        FUZZ_CHECK(rig.events.signals.size() == 1);
        return;
    }

    if (expected) {
        FUZZ_CHECK(rig.events.signals.size() == 1);
        FUZZ_CHECK(Same(rig.events.signals[0], *expected));
        CheckShown(rig.events.signals[0]);
    } else {
        FUZZ_CHECK(rig.events.signals.empty());
    }
    // Every end of a poll is a reset to idle: nothing of this reply is left
    // for the next, which reads its own answer alone.
    IdlePoll(rig, "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    FUZZ_CHECK(!rig.events.signals.empty());
    FUZZ_CHECK(Same(rig.events.signals.back(), model::ShownFor(20)));
    FUZZ_CHECK(rig.events.log.empty());
}

// Starts a run and drives it, a modem answering every command with OK and
// the restart with its report, until the signal check's command is out.
void RunToSignalCheck(Rig& rig)
{
    bool answering = true;
    bool reached = false;
    rig.events.onEvent = [&](const ProvisioningEvent& event) {
        if (const auto* step = std::get_if<StepBegun>(&event); step && step->step == "Check Signal Strength") {
            answering = false;
            reached = true;
        }
        if (const auto* wait = std::get_if<WaitBegun>(&event); wait && wait->step == "Wait For Reboot") {
            rig.port.input += "\r\n+WIND: 3\r\n";
        }
    };
    rig.port.onWrite = [&](const std::string& command) {
        if (answering) {
            rig.port.input += command + "\r\nOK\r\n";
        }
    };
    FUZZ_CHECK(rig.machine.Start(kInputs));
    NextTick next = NextTick::Now();
    for (int i = 0; i < 40 && !reached; ++i) {
        if (!next.now && !(next.onInput && !rig.port.input.empty())) {
            rig.clock.now += next.afterMs.value_or(0);
        }
        next = rig.machine.ProvisioningTick();
    }
    FUZZ_CHECK(reached);
    FUZZ_CHECK(next == NextTick::OnInputOrAfter(kLimitMs));
    rig.events.onEvent = nullptr;
    rig.port.onWrite = nullptr;
}

// The wait after the signal check (the over-air update, or the settings
// when it was bypassed) starts with what the check's answer left behind:
// an error answer arriving now logs the whole reply, leftover first, unless
// the leftover decides sooner.
struct NextWait {
    const char* step;
    model::Rule rule;
    bool live;        // logs its input as it arrives
    const char* timeoutText;
};

const NextWait kOverAir{"Over-Air-Updates", model::OverAirRule(), true, "Over-Air-Updates (AT+CDV*95955) Timed Out"};
const NextWait kSettings{"Set Datalogger Settings", model::OkRule(), false,
                         "Set Datalogger Settings (ATS0=1+CICB=0;+IFC=0,0;+IPR=115200;&W) Timed Out"};

// Runs the next wait on the leftover; what the run's report must then say.
struct Ending {
    RunOutcome result;
    std::string failedStep;
    std::optional<std::string> errorLine;
    bool overAirDone = false;
};

Ending RunNextWait(Rig& rig, const NextWait& next, const std::string& leftover)
{
    ProvisioningMachine& machine = rig.machine;
    const size_t logBefore = rig.events.log.size();
    machine.ProvisioningTick();  // its command goes out
    FUZZ_CHECK(!rig.events.steps.empty() && rig.events.steps.back() == next.step);
    const uint32_t limit = 90000;
    FUZZ_CHECK(machine.Wanted() == (leftover.empty() ? NextTick::OnInputOrAfter(limit) : NextTick::Now()));
    Lines expected = {"\n---------- " + std::string(next.step) + " ----------\n"};
    if (next.live) {
        expected.push_back("\nPlease wait for over-air-updates (1 - 2 minutes) ...\n");
    }

    const std::string arriving = "\r\nERROR\r\n";
    const std::string reply = leftover + arriving;
    rig.port.input += arriving;
    machine.ProvisioningTick();
    if (next.live) {
        expected.push_back(arriving);
    }
    const model::Verdict verdict = model::Judge(reply, next.rule);
    Ending ending{RunOutcome::Error, next.step};
    switch (verdict.kind) {
    case model::Kind::Error:
        expected.push_back(reply);
        expected.push_back(kStoppedWithErrorBanner);
        ending.errorLine = model::DecidingLine(reply, verdict.lineEnd);
        break;
    case model::Kind::Success:
        if (!next.live) {
            expected.push_back(reply.substr(0, verdict.lineEnd));
            expected.push_back(kCompletedBanner);
            ending = {RunOutcome::Success, ""};
            break;
        }
        // The update is over; stopped before the settings begin.
        FUZZ_CHECK(machine.IsRunning() && machine.Wanted() == NextTick::Now());
        FUZZ_CHECK(machine.Stop());
        expected.push_back(kStoppedBanner);
        ending = {RunOutcome::Interrupted, next.step, std::nullopt, true};
        break;
    case model::Kind::Pending:
        FUZZ_CHECK(machine.IsRunning());
        rig.clock.now += limit;
        machine.ProvisioningTick();
        if (next.live) {
            expected.push_back(next.timeoutText);
            expected.push_back(kStoppedWithErrorBanner);
        } else {
            expected.push_back(reply);
            expected.push_back(kStoppedWithErrorBanner);
            expected.push_back(next.timeoutText);
        }
        break;
    }
    FUZZ_CHECK(LoggedSince(rig, logBefore) == expected);
    return ending;
}

// The run's signal check on the same reply, after an idle poll that read
// `idleRssi` (none: no poll).
void FuzzSignalCheck(const std::string& input, std::optional<int> idleRssi)
{
    Rig rig;
    ProvisioningMachine& machine = rig.machine;
    std::optional<int> idleDbm;
    if (idleRssi) {
        IdlePoll(rig, "\r\n+CSQ: " + std::to_string(*idleRssi) + ",99\r\n\r\nOK\r\n");
        FUZZ_CHECK(rig.events.signals.size() == 1);
        idleDbm = rig.events.signals[0].dbm;
    }
    RunToSignalCheck(rig);
    FUZZ_CHECK(rig.port.commands.back() == "AT+CSQ\r");
    FUZZ_CHECK(rig.events.log.back() == kHeading);
    const size_t logBefore = rig.events.log.size();
    const size_t signalsBefore = rig.events.signals.size();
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
            FUZZ_CHECK(wanted ==
                       (verdict.kind == model::Kind::Success ? NextTick::Now() : NextTick::After(kPollPeriodMs)));
            break;
        }
        FUZZ_CHECK(machine.IsRunning());
        FUZZ_CHECK(wanted == NextTick::OnInputOrAfter(kLimitMs - (rig.clock.now - sent)));
        FUZZ_CHECK(rig.events.log.size() == logBefore);
    }
    const Lines logged = LoggedSince(rig, logBefore);

    std::optional<int> dbm;  // what the run's report must say of its own reading
    bool bypassed = false;
    Ending ending{RunOutcome::Error, "Check Signal Strength"};
    Lines expected;
    switch (verdict.kind) {
    case model::Kind::Pending:
        // Time-out: what did come is logged before the time-out text.
        rig.clock.now = sent + kLimitMs;
        FUZZ_CHECK(machine.ProvisioningTick() == NextTick::After(kPollPeriodMs));
        if (!collected.empty()) {
            expected.push_back(collected);
        }
        expected.push_back(kTimeoutText);
        expected.push_back(kStoppedWithErrorBanner);
        FUZZ_CHECK(LoggedSince(rig, logBefore) == expected);
        FUZZ_CHECK(rig.events.signals.size() == signalsBefore);
        break;
    case model::Kind::Error:
        FUZZ_CHECK((logged == Lines{collected, kStoppedWithErrorBanner}));
        FUZZ_CHECK(rig.events.signals.size() == signalsBefore);
        ending.errorLine = model::DecidingLine(collected, verdict.lineEnd);
        break;
    case model::Kind::Success: {
        // Only the reply up to its deciding line is this step's; the rest
        // stays for the next wait.
        const std::string reply = collected.substr(0, verdict.lineEnd);
        expected = {reply};
        const model::Csq csq = model::ReadCsq(reply);
        std::optional<int> deciding = idleDbm;
        if (csq.present && csq.readable) {
            const model::Shown shown = model::ShownFor(csq.rssi);
            FUZZ_CHECK(rig.events.signals.size() == signalsBefore + 1);
            FUZZ_CHECK(Same(rig.events.signals.back(), shown));
            CheckShown(rig.events.signals.back());
            dbm = model::Decimal(shown.text);
            deciding = dbm;
        } else {
            FUZZ_CHECK(rig.events.signals.size() == signalsBefore);
        }
        bypassed = deciding && *deciding < -90;
        if (bypassed) {
            expected.push_back(model::kWarningHeading);
            expected.push_back(model::kBypassLine);
        }
        FUZZ_CHECK(logged == expected);
        FUZZ_CHECK(machine.IsRunning());
        ending = RunNextWait(rig, bypassed ? kSettings : kOverAir, collected.substr(verdict.lineEnd));
        break;
    }
    }

    FUZZ_CHECK(!machine.IsRunning());
    FUZZ_CHECK(machine.Wanted() == NextTick::After(kPollPeriodMs));
    FUZZ_CHECK(rig.events.runs.size() == 1);
    const RunReport& report = rig.events.runs[0];
    FUZZ_CHECK(report.result == ending.result);
    FUZZ_CHECK(report.failedStep == ending.failedStep);
    FUZZ_CHECK(report.errorLine == ending.errorLine);
    FUZZ_CHECK(report.signalDbm == dbm);
    FUZZ_CHECK(report.ota == (bypassed              ? std::optional(OtaOutcome::Bypassed)
                              : ending.overAirDone ? std::optional(OtaOutcome::Done)
                                                   : std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    FuzzConversions(input);
    FuzzIdlePoll(input);
    // Idle readings either side of the bypass threshold (-113, -91 and
    // -89 dBm), and none at all.
    for (const std::optional<int> idle : {std::optional<int>(), std::optional<int>(99), std::optional<int>(11),
                                          std::optional<int>(12)}) {
        FuzzSignalCheck(input, idle);
    }
    return 0;
}
