#include "link/baud_probe.h"

#include "link/answer_rule.h"
#include "link/modem_port.h"
#include "link/port_diagnosis.h"
#include "link/port_io.h"

namespace {

const char kCommand[] = "AT+CSQ\r";
const int kCommandLength = 7;
const char kAnswerToken[] = "+CSQ:";

// Time the modem gets to react, whatever the speed.
const uint32_t kReactionMs = 500;
// The command, its echo and the reply come to about 50 bytes of 10 bits
// (start, 8 data, stop) each.
const uint32_t kExchangeBits = 50 * 10;

// How often a port that is settling is looked at when it says nothing.
const uint32_t kSettleCheckMs = 50;

const int kRateCount = static_cast<int>(ProbeRates.size());

}  // namespace

bool IsProbeAnswer(const std::string& reply)
{
    return CountsAt(reply.find(kAnswerToken));
}

uint32_t ProbeReplyWaitMs(int baudRate)
{
    if (baudRate <= 0)
        return kReactionMs;
    const uint32_t rate = static_cast<uint32_t>(baudRate);
    return kReactionMs + (kExchangeBits * 1000 + rate - 1) / rate;
}

std::optional<int> RateWalk::Next()
{
    if (given == kRateCount) {
        if (kind == Once)
            return std::nullopt;
        given = 0;
    }
    return ProbeRates[static_cast<std::size_t>(kRateCount - 1 - given++)];
}

bool RateCheck::Begin(const std::string& device, int baudRate)
{
    Abandon();
    reply.clear();
    if (!port.Open(device, baudRate))
        return false;
    active = true;
    rate = baudRate;
    settling = !port.Settled();
    if (!settling)
        SendCommand(baudRate);
    return true;
}

void RateCheck::SendCommand(int baudRate)
{
    settling = false;
    // Whatever is waiting now (a late reply at the previous speed, noise)
    // must not be taken for the answer to this command. Seven bytes always
    // fit a freshly opened port's output queue.
    DrainInput(port);
    port.Write(kCommand, kCommandLength);
    // Counted from here: a remote port's time to confirm the speed is not
    // taken from the modem's.
    wait = Deadline::From(clock, ProbeReplyWaitMs(baudRate));
}

RateCheck::Result RateCheck::Poll()
{
    if (!active)
        return Result::Silent;
    if (settling) {
        if (!port.Settled()) {
            if (port.IsOpen())
                return Result::Waiting;
            active = settling = false;
            return Result::Failed;
        }
        SendCommand(rate);
    }
    ReadWaiting(port, reply);
    const bool answered = IsProbeAnswer(reply);
    if (!answered && !wait.ExpiredAt(clock.GetTickCount()))
        return Result::Waiting;
    Abandon();
    return answered ? Result::Answered : Result::Silent;
}

NextTick RateCheck::Wanted() const
{
    if (!active)
        return NextTick::Now();
    // The port's descriptor tells of every step of its settling; the time
    // is for its limits.
    if (settling)
        return NextTick::OnInputOrAfter(kSettleCheckMs);
    return NextTick::OnInputOrAfter(wait.RemainingAt(clock.GetTickCount()));
}

void RateCheck::Abandon()
{
    if (active)
        port.Close();
    active = false;
}

int RateCheck::LastOpenError() const
{
    return port.LastError();
}

std::string DetectionEnd::Describe() const
{
    switch (kind) {
    case Kind::Detected: return "a modem answered at " + std::to_string(rate) + " baud";
    case Kind::NoModem: return "no modem answered at any rate";
    case Kind::OpenFailed: return DiagnoseOpenFailure(device, error);
    }
    return {};
}

BaudProbe::BaudProbe(ModemPort& port, Clock& clock, std::string device)
    : check(port, clock), device(std::move(device))
{
}

std::optional<DetectionEnd> BaudProbe::Advance(const std::function<void(int)>& showProgress)
{
    for (;;) {
        if (!check.Active()) {
            // 0 for the fastest, 100 for the slowest, in eighths.
            const int position = rates.Given() * 100 / (kRateCount - 1);
            const std::optional<int> rate = rates.Next();
            if (!rate)
                return DetectionEnd{.kind = DetectionEnd::Kind::NoModem};
            if (showProgress)
                showProgress(position);
            trying = *rate;
            if (!check.Begin(device, trying)) {
                return DetectionEnd{.kind = DetectionEnd::Kind::OpenFailed,
                                    .rate = trying,
                                    .error = check.LastOpenError(),
                                    .device = device};
            }
        }
        switch (check.Poll()) {
        case RateCheck::Result::Waiting:
            return std::nullopt;
        case RateCheck::Result::Answered:
            return DetectionEnd{.kind = DetectionEnd::Kind::Detected, .rate = trying};
        case RateCheck::Result::Silent:
            break;  // the next speed at once
        case RateCheck::Result::Failed:
            return DetectionEnd{.kind = DetectionEnd::Kind::OpenFailed,
                                .rate = trying,
                                .error = check.LastOpenError(),
                                .device = device};
        }
    }
}

NextTick BaudProbe::Wanted() const
{
    return check.Active() ? check.Wanted() : NextTick::Now();
}
