#include "provisioning/provisioning.h"

#include "link/modem_port.h"
#include "log/log_sink.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "provisioning/provisioning_view.h"
#include "provisioning/signal_strength.h"

namespace {

constexpr const char* kOk = "OK\r";
constexpr const char* kError = "ERROR\r";
constexpr const char* kCsqPrefix = "+CSQ: ";

// A modem that streams without pause must not keep a discard going forever;
// far more than any real backlog.
constexpr int kMaxDiscardBytes = 64 * 1024;

using TextOf = std::string (*)(const DialogFields&);

}  // namespace

struct ProvisioningMachine::Step {
    ProvisioningState send;
    ProvisioningState await;
    // Send side.
    const char* heading;          // nullptr: the idle poll logs nothing
    uint32_t pauseMs;             // blocking pause before the command
    bool discardInput;            // drop waiting input before the command
    TextOf command;               // nullptr: start the wait without a command
    const char* noticeAfterWrite; // logged once the command went out
    // Await side.
    bool silent;                  // the idle poll: nothing reaches the log
    const char* token;
    const char* otherToken;       // a second success token, or nullptr
    bool tokenAtAnyOffset;        // the idle poll takes "OK\r" even at offset 0
    bool looksForError;
    uint32_t limitMs;
    TextOf timeoutText;
    bool stopLineBeforeTimeoutText;
    bool logsAsItArrives;         // the over-air update shows its output live
    ProvisioningState next;
    void (ProvisioningMachine::*onSuccess)(const std::string& reply);
};

// clang-format off
const ProvisioningMachine::Step ProvisioningMachine::kSteps[10] = {
    {ProvisioningState::SendSignalPoll, ProvisioningState::AwaitSignalPoll,
     nullptr, 0, true,
     [](const DialogFields&) { return std::string("AT+CSQ\r"); }, nullptr,
     true, kOk, nullptr, true, false, 3000, nullptr, false, false,
     ProvisioningState::SendSignalPoll, &ProvisioningMachine::ShowPolledSignal},

    {ProvisioningState::SendCheckVersion, ProvisioningState::AwaitCheckVersion,
     "\n---------- Begin Check Version ----------\n", 2000, true,
     [](const DialogFields&) { return std::string("ATI3\r"); }, nullptr,
     false, kOk, nullptr, false, true, 3000,
     [](const DialogFields&) { return std::string("\nCheck Version (ATI3) Timed Out"); }, false, false,
     ProvisioningState::SendUnlockModule, nullptr},

    {ProvisioningState::SendUnlockModule, ProvisioningState::AwaitUnlockModule,
     "\n---------- Unlock Module ----------\n", 0, false,
     [](const DialogFields&) { return std::string("AT+WSPC=1,418263\r"); }, nullptr,
     false, kOk, nullptr, false, true, 3000,
     [](const DialogFields&) { return std::string("\nUnlock Module (AT+WSPC=1,418263) Timed Out"); }, false, false,
     ProvisioningState::SendEnterMdn, nullptr},

    {ProvisioningState::SendEnterMdn, ProvisioningState::AwaitEnterMdn,
     "\n---------- Enter MDN ----------\n", 0, false,
     [](const DialogFields& f) { return "AT+WMDN=" + f.mdnText + "\r"; }, nullptr,
     false, kOk, nullptr, false, true, 3000,
     [](const DialogFields& f) { return "Enter MDN (AT+WMDN=" + f.mdnText + ") Timed Out"; }, false, false,
     ProvisioningState::SendEnterMin, nullptr},

    {ProvisioningState::SendEnterMin, ProvisioningState::AwaitEnterMin,
     "\n---------- Enter MIN ----------\n", 0, false,
     [](const DialogFields& f) { return "AT+WIMI=31000" + f.minText + "\r"; }, nullptr,
     false, kOk, nullptr, false, true, 3000,
     [](const DialogFields& f) { return "Enter MIN (AT+WIMI=31000" + f.minText + ") Timed Out"; }, false, false,
     ProvisioningState::SendCommitChanges, nullptr},

    {ProvisioningState::SendCommitChanges, ProvisioningState::AwaitCommitChanges,
     "\n---------- Commit Changes ----------\n", 0, false,
     [](const DialogFields&) { return std::string("AT+WCMT=1\r"); }, nullptr,
     false, kOk, nullptr, false, true, 3000,
     [](const DialogFields&) { return std::string("\nCommit Changes (AT+WCMT=1) Timed Out"); }, false, false,
     ProvisioningState::BeginWaitForReboot, nullptr},

    {ProvisioningState::BeginWaitForReboot, ProvisioningState::AwaitReboot,
     "\n---------- Wait For Reboot ----------\n", 0, false,
     nullptr, nullptr,
     false, "+WROM:", "+WIND:", false, true, 30000,
     [](const DialogFields&) { return std::string("\nModem Reboot Timed Out"); }, false, false,
     ProvisioningState::SendCheckSignalStrength, nullptr},

    {ProvisioningState::SendCheckSignalStrength, ProvisioningState::AwaitCheckSignalStrength,
     "\n---------- Check Signal Strength ----------\n", 0, false,
     [](const DialogFields&) { return std::string("AT+CSQ\r"); }, nullptr,
     false, kOk, nullptr, false, true, 3000,
     [](const DialogFields&) { return std::string("Check Signal Strength (AT+CSQ) Timed Out"); }, false, false,
     ProvisioningState::SendOverAirUpdates, &ProvisioningMachine::ChooseAfterSignalCheck},

    {ProvisioningState::SendOverAirUpdates, ProvisioningState::AwaitOverAirUpdates,
     "\n---------- Over-Air-Updates ----------\n", 0, false,
     [](const DialogFields&) { return std::string("AT+CDV*95955\r"); },
     "\nPlease wait for over-air-updates (1 - 2 minutes) ...\n",
     false, "+WROM:", nullptr, false, true, 90000,
     [](const DialogFields&) { return std::string("Over-Air-Updates (AT+CDV*95955) Timed Out"); }, false, true,
     ProvisioningState::SendDataloggerSettings, nullptr},

    {ProvisioningState::SendDataloggerSettings, ProvisioningState::AwaitDataloggerSettings,
     "\n---------- Set Datalogger Settings ----------\n", 0, false,
     [](const DialogFields& f) { return "ATS0=1+CICB=0;+IFC=0,0;+IPR=" + f.desiredBaudText + ";&W\r"; }, nullptr,
     false, kOk, nullptr, false, true, 90000,
     [](const DialogFields& f) {
         return "Set Datalogger Settings (ATS0=1+CICB=0;+IFC=0,0;+IPR=" + f.desiredBaudText + ";&W) Timed Out";
     }, true, false,
     ProvisioningState::SendSignalPoll, &ProvisioningMachine::CompleteRun},
};
// clang-format on

ProvisioningMachine::ProvisioningMachine(DialogFields& fields, ModemPort& port, Clock& clock, LogSink& log,
                                         ProvisioningView& view)
    : fields(fields), port(port), clock(clock), log(log), view(view)
{
}

const ProvisioningMachine::Step& ProvisioningMachine::StepOf(ProvisioningState state)
{
    return kSteps[static_cast<int32_t>(state) / 2];
}

void ProvisioningMachine::ProvisioningTick()
{
    if (!view.ControlsExist()) {
        return;
    }
    OpenPortIfClosed();

    const auto value = static_cast<int32_t>(currentState);
    if (value < 0 || value > 19) {
        DebugOutput("\nUnknown State");
        return;
    }
    switch (currentState) {
    case ProvisioningState::SendSignalPoll: SendSignalPoll(); break;
    case ProvisioningState::AwaitSignalPoll: AwaitSignalPoll(); break;
    case ProvisioningState::SendCheckVersion: SendCheckVersion(); break;
    case ProvisioningState::AwaitCheckVersion: AwaitCheckVersion(); break;
    case ProvisioningState::SendUnlockModule: SendUnlockModule(); break;
    case ProvisioningState::AwaitUnlockModule: AwaitUnlockModule(); break;
    case ProvisioningState::SendEnterMdn: SendEnterMdn(); break;
    case ProvisioningState::AwaitEnterMdn: AwaitEnterMdn(); break;
    case ProvisioningState::SendEnterMin: SendEnterMin(); break;
    case ProvisioningState::AwaitEnterMin: AwaitEnterMin(); break;
    case ProvisioningState::SendCommitChanges: SendCommitChanges(); break;
    case ProvisioningState::AwaitCommitChanges: AwaitCommitChanges(); break;
    case ProvisioningState::BeginWaitForReboot: BeginWaitForReboot(); break;
    case ProvisioningState::AwaitReboot: AwaitReboot(); break;
    case ProvisioningState::SendCheckSignalStrength: SendCheckSignalStrength(); break;
    case ProvisioningState::AwaitCheckSignalStrength: AwaitCheckSignalStrength(); break;
    case ProvisioningState::SendOverAirUpdates: SendOverAirUpdates(); break;
    case ProvisioningState::AwaitOverAirUpdates: AwaitOverAirUpdates(); break;
    case ProvisioningState::SendDataloggerSettings: SendDataloggerSettings(); break;
    case ProvisioningState::AwaitDataloggerSettings: AwaitDataloggerSettings(); break;
    }
}

void ProvisioningMachine::OnStartStop()
{
    view.SaveFields();
    if (IsRunning()) {
        log.AddToLog(kStoppedBanner);
        port.Close();
        ResetToIdle();
        view.SetStartCaption("Start");
        return;
    }
    log.AddToLog(kInitializingBanner);
    port.Close();
    view.EnableShowLog();
    if (!view.IsLogShown()) {
        view.OnShowLog();
    }
    // The reply buffer keeps what an abandoned idle poll collected; it is
    // logged with the version check's answer.
    currentState = ProvisioningState::SendCheckVersion;
    view.SetStartCaption("Stop");
}

void ProvisioningMachine::ResetToIdle()
{
    ReplyBuffer.clear();
    sendTick = 0;
    currentState = ProvisioningState::SendSignalPoll;
    signalPollDue = false;
    view.SetStartCaption("Start");
    view.RestartPollTimer();
}

void ProvisioningMachine::StopWithError()
{
    log.AddToLog(kStoppedWithErrorBanner);
    ResetToIdle();
}

void ProvisioningMachine::OpenPortIfClosed()
{
    if (!port.IsOpen()) {
        port.Open(fields.comPortNumber, fields.portBaudRate);
    }
}

void ProvisioningMachine::DiscardWaitingInput()
{
    char buffer[256];
    int discarded = 0;
    int got = 0;
    while (discarded < kMaxDiscardBytes && (got = port.Read(buffer, sizeof buffer)) > 0) {
        discarded += got;
    }
}

void ProvisioningMachine::CommandSend(const Step& step)
{
    OpenPortIfClosed();
    if (step.pauseMs > 0) {
        clock.Sleep(step.pauseMs);
    }
    if (step.discardInput) {
        DiscardWaitingInput();
    }
    if (step.heading != nullptr) {
        log.AddToLog(step.heading);
    }
    if (step.command == nullptr) {
        currentState = step.await;
        sendTick = clock.GetTickCount();
        return;
    }
    const std::string command = step.command(fields);
    if (port.Write(command.data(), static_cast<int>(command.size())) == 0) {
        return;  // not open: the whole step repeats on the next tick
    }
    if (step.noticeAfterWrite != nullptr) {
        log.AddToLog(step.noticeAfterWrite);
    }
    currentState = step.await;
    sendTick = clock.GetTickCount();
}

bool ProvisioningMachine::TokenCounts(const char* token, bool atAnyOffset) const
{
    // The whole buffer is searched: a zero byte from the modem must not hide
    // a token behind it.
    const auto at = ReplyBuffer.find(token);
    return at != std::string::npos && (atAnyOffset || at > 0);
}

void ProvisioningMachine::ResponseWait(const Step& step)
{
    // The time-out is judged before reading, so a late answer never rescues
    // a wait whose limit has passed.
    if (TicksSince(clock.GetTickCount(), sendTick) >= step.limitMs) {
        TakeTimeOut(step);
        return;
    }

    const int waiting = port.BytesWaiting();
    if (waiting > 0) {
        std::string piece(static_cast<size_t>(waiting), '\0');
        int got = 0;
        while (got < waiting) {
            const int n = port.Read(piece.data() + got, waiting - got);
            if (n <= 0) {
                break;
            }
            got += n;
        }
        piece.resize(static_cast<size_t>(got));
        if (step.logsAsItArrives && !piece.empty()) {
            log.AddToLog(piece);
        }
        ReplyBuffer += piece;
    }

    const bool succeeded = TokenCounts(step.token, step.tokenAtAnyOffset) ||
                           (step.otherToken != nullptr && TokenCounts(step.otherToken, step.tokenAtAnyOffset));
    if (succeeded) {
        std::string reply;
        reply.swap(ReplyBuffer);
        if (!step.silent && !step.logsAsItArrives) {
            log.AddToLog(reply);
        }
        sendTick = 0;
        currentState = step.next;
        if (step.onSuccess != nullptr) {
            (this->*step.onSuccess)(reply);
        }
        return;
    }

    if (step.looksForError && TokenCounts(kError, false)) {
        log.AddToLog(ReplyBuffer);
        StopWithError();
    }
}

void ProvisioningMachine::TakeTimeOut(const Step& step)
{
    if (step.silent) {
        // The idle poll: no log, the meter falls to its floor.
        ShowSignal(0, "-113");
        ResetToIdle();
        return;
    }
    const std::string text = step.timeoutText(fields);
    if (step.stopLineBeforeTimeoutText) {
        log.AddToLog(kStoppedWithErrorBanner);
        log.AddToLog(text);
        ResetToIdle();
        return;
    }
    log.AddToLog(text);
    StopWithError();
}

void ProvisioningMachine::ShowSignal(int position, const std::string& text)
{
    view.SetMeterPosition(position);
    fields.signalText = text;
    view.LoadFields();
}

void ProvisioningMachine::ShowPolledSignal(const std::string& reply)
{
    const auto at = reply.find(kCsqPrefix);
    if (at == std::string::npos || at == 0) {
        ResetToIdle();
        return;
    }
    const auto start = at + std::char_traits<char>::length(kCsqPrefix);
    const auto comma = reply.find(',', start);
    if (comma == std::string::npos) {
        ShowSignal(0, "-113");
    } else {
        const SignalReading reading = ReadingForRssi(ParseDecimal(reply.substr(start, comma - start)));
        ShowSignal(reading.position, reading.text);
    }
    ResetToIdle();
}

void ProvisioningMachine::ChooseAfterSignalCheck(const std::string&)
{
    // Decided by the value the idle poll last showed, not by this reply; an
    // empty text (no poll finished yet) reads as 0 and goes on.
    if (ParseDecimal(fields.signalText) < -90) {
        log.AddToLog("\n---------- Signal Strength Warning ----------\n");
        log.AddToLog("\nBypassing Over-Air-Updates because of weak signal strength \n");
        currentState = ProvisioningState::SendDataloggerSettings;
    }
}

void ProvisioningMachine::CompleteRun(const std::string&)
{
    log.AddToLog(kCompletedBanner);
    fields.detectedBaudText = fields.desiredBaudText;
    fields.portBaudRate = ParseDecimal(fields.desiredBaudText);
    view.LoadFields();
    ResetToIdle();
    view.SetStartCaption("Start");
    // The next tick re-opens the port at the rate just stored in the modem.
    port.Close();
}

void ProvisioningMachine::SendSignalPoll()
{
    if (!signalPollDue) {
        return;
    }
    CommandSend(StepOf(ProvisioningState::SendSignalPoll));
}

void ProvisioningMachine::AwaitSignalPoll() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendCheckVersion() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitCheckVersion() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendUnlockModule() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitUnlockModule() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendEnterMdn() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitEnterMdn() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendEnterMin() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitEnterMin() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendCommitChanges() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitCommitChanges() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::BeginWaitForReboot() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitReboot() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendCheckSignalStrength() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitCheckSignalStrength() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendOverAirUpdates() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitOverAirUpdates() { ResponseWait(StepOf(currentState)); }
void ProvisioningMachine::SendDataloggerSettings() { CommandSend(StepOf(currentState)); }
void ProvisioningMachine::AwaitDataloggerSettings() { ResponseWait(StepOf(currentState)); }
