#include "link/baud_probe.h"

#include "link/modem_port.h"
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

}  // namespace

bool IsProbeAnswer(const std::string& reply)
{
    // Only the first occurrence is looked at, as for every reply token.
    const std::string::size_type at = reply.find(kAnswerToken);
    return at != std::string::npos && at > 0;
}

uint32_t ProbeReplyWaitMs(int baudRate)
{
    if (baudRate <= 0)
        return kReactionMs;
    const uint32_t rate = static_cast<uint32_t>(baudRate);
    return kReactionMs + (kExchangeBits * 1000 + rate - 1) / rate;
}

bool RateCheck::Begin(int portNumber, int baudRate)
{
    Abandon();
    reply.clear();
    if (!port.Open(portNumber, baudRate))
        return false;
    // Whatever is waiting now (a late reply at the previous speed, noise)
    // must not be taken for the answer to this command.
    DrainInput(port);
    port.Write(kCommand, kCommandLength);
    wait = Deadline::From(clock, ProbeReplyWaitMs(baudRate));
    active = true;
    return true;
}

ProbeResult RateCheck::Poll()
{
    if (!active)
        return ProbeResult::NextRate;
    ReadWaiting(port, reply);
    const bool answered = IsProbeAnswer(reply);
    if (!answered && !wait.ExpiredAt(clock.GetTickCount()))
        return ProbeResult::Waiting;
    Abandon();
    return answered ? ProbeResult::Detected : ProbeResult::NextRate;
}

NextTick RateCheck::Wanted() const
{
    if (!active)
        return NextTick::Now();
    return NextTick::OnInputOrAfter(wait.RemainingAt(clock.GetTickCount()));
}

void RateCheck::Abandon()
{
    if (active)
        port.Close();
    active = false;
}

BaudProbe::BaudProbe(ModemPort& port, Clock& clock, int portNumber) : check(port, clock), portNumber(portNumber) {}

ProbeResult BaudProbe::Step(const std::function<void(int)>& showProgress)
{
    if (!check.Active()) {
        if (rateIndex < 0)
            return ProbeResult::AllTried;
        progress = static_cast<int>((8 - rateIndex) * 0.125 * 100);
        if (showProgress)
            showProgress(progress);
        detectedBaudRate = ProbeRates[static_cast<size_t>(rateIndex)];
        --rateIndex;
        if (!check.Begin(portNumber, detectedBaudRate))
            return ProbeResult::OpenFailed;
    }
    return check.Poll();
}

NextTick BaudProbe::Wanted() const
{
    return check.Active() ? check.Wanted() : NextTick::Now();
}
