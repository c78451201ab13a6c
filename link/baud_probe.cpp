#include "link/baud_probe.h"

#include <algorithm>

#include "link/modem_port.h"
#include "platform/clock.h"

const int ProbeRates[9] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

namespace {

const char kCommand[] = "AT+CSQ\r";
const int kCommandLength = 7;
const char kAnswerToken[] = "+CSQ:";

// Time the modem gets to react, whatever the speed.
const uint32_t kReactionMs = 500;
// The command, its echo and the reply come to about 50 bytes of 10 bits
// (start, 8 data, stop) each.
const uint32_t kExchangeBits = 50 * 10;
// Waits are cut into slices so a port that reports input it does not
// deliver cannot keep the step spinning past its time.
const uint32_t kSliceMs = 50;

}  // namespace

BaudProbe::BaudProbe(ModemPort& port, Clock& clock, int portNumber)
    : port(port), clock(clock), portNumber(portNumber)
{
}

uint32_t BaudProbe::ReplyWaitMs(int baudRate)
{
    if (baudRate <= 0)
        return kReactionMs;
    const uint32_t rate = static_cast<uint32_t>(baudRate);
    return kReactionMs + (kExchangeBits * 1000 + rate - 1) / rate;
}

bool BaudProbe::IsAnswer(const std::string& reply)
{
    // Only the first occurrence is looked at, as for every reply token.
    const std::string::size_type at = reply.find(kAnswerToken);
    return at != std::string::npos && at > 0;
}

ProbeResult BaudProbe::Step(const std::function<void(int)>& showProgress)
{
    if (rateIndex < 0)
        return ProbeResult::AllTried;

    progress = static_cast<int>((8 - rateIndex) * 0.125 * 100);
    if (showProgress)
        showProgress(progress);

    detectedBaudRate = ProbeRates[rateIndex];
    --rateIndex;
    reply.clear();

    if (!port.Open(portNumber, detectedBaudRate))
        return ProbeResult::OpenFailed;

    // Whatever is waiting now (a late reply at the previous speed, noise)
    // must not be taken for the answer to this command.
    Drain();
    port.Write(kCommand, kCommandLength);
    CollectReply(ReplyWaitMs(detectedBaudRate));

    const bool answered = IsAnswer(reply);
    port.Close();
    return answered ? ProbeResult::Detected : ProbeResult::NextRate;
}

void BaudProbe::Drain()
{
    char scratch[256];
    while (port.Read(scratch, sizeof scratch) > 0) {
    }
}

void BaudProbe::CollectWaiting()
{
    int waiting = port.BytesWaiting();
    char buffer[256];
    while (waiting > 0) {
        const int got = port.Read(buffer, std::min<int>(waiting, sizeof buffer));
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(got));
        waiting -= got;
    }
}

void BaudProbe::CollectReply(uint32_t waitMs)
{
    const uint32_t start = clock.GetTickCount();
    for (;;) {
        CollectWaiting();
        if (IsAnswer(reply))
            return;
        const uint32_t elapsed = TicksSince(clock.GetTickCount(), start);
        if (elapsed >= waitMs)
            return;
        const uint32_t slice = std::min(kSliceMs, waitMs - elapsed);
        const uint32_t sliceStart = clock.GetTickCount();
        port.WaitReadable(static_cast<int>(slice));
        if (port.BytesWaiting() == 0) {
            // Woken without data (hang-up, closed port, early return): sit
            // out the rest of the slice instead of polling in a busy loop.
            const uint32_t spent = TicksSince(clock.GetTickCount(), sliceStart);
            if (spent < slice)
                clock.Sleep(slice - spent);
        }
    }
}
