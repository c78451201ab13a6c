#include "link/baud_probe.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/rates.h"
#include "tests/support/fakes.h"
#include "tests/support/timed_line_port.h"

namespace {

const std::string kCommand = "AT+CSQ\r";
const std::string kGoodReply = "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n";

std::string Repeat(const std::string& text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

class BaudProbeTest : public ::testing::Test {
protected:
    // One speed, as a loop on the fake clock runs the probe: step, then move
    // the clock to when the probe wants its next step or, if it waits for
    // input, to when the line delivers some, whichever comes first.
    ProbeResult Round()
    {
        for (int guard = 0; guard < 1000; ++guard) {
            const ProbeResult result = probe.Step();
            if (result != ProbeResult::Waiting)
                return result;
            const NextTick next = probe.Wanted();
            EXPECT_TRUE(next.afterMs.has_value());
            uint32_t wake = clock.now + next.afterMs.value_or(0);
            if (const auto arrival = port.NextArrival(); next.onInput && arrival && *arrival - clock.now < wake - clock.now)
                wake = *arrival;
            clock.now = wake;
        }
        ADD_FAILURE() << "the probe never decided";
        return ProbeResult::Waiting;
    }

    // Runs rounds until one ends the probe (at most `limit`), recording the
    // progress position each speed showed.
    ProbeResult RunUntilDone(int limit = 20)
    {
        ProbeResult result = ProbeResult::NextRate;
        for (int i = 0; i < limit && result == ProbeResult::NextRate; ++i) {
            result = Round();
            if (result != ProbeResult::AllTried)
                shown.push_back(probe.progress);
            ++steps;
        }
        return result;
    }

    FakeClock clock;
    TimedLinePort port{clock};
    BaudProbe probe{port, clock, 4};
    std::vector<int> shown;
    int steps = 0;
};

// The bar positions of the nine steps, fastest speed first.
const std::vector<int> kPositions = {0, 12, 25, 37, 50, 62, 75, 87, 100};
// The speeds in the order they are tried.
const std::vector<int> kOrder = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300};

struct FoundCase {
    int modemRate;
    int steps;
    int finalRateIndex;
};

void PrintTo(const FoundCase& c, std::ostream* os) { *os << "modem at " << c.modemRate; }

class FindsModem : public BaudProbeTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FindsModem, AtItsOwnSpeedAfterTryingTheFasterOnes)
{
    const FoundCase c = GetParam();
    port.replies[c.modemRate] = {kGoodReply, 40};
    // Garbage at a wrong speed must not stop the search.
    for (int rate : kOrder)
        if (rate > c.modemRate)
            port.replies[rate] = {std::string("\xf8\x80\x00\xfe\x7f", 5), 40};

    EXPECT_EQ(RunUntilDone(), ProbeResult::Detected);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(probe.detectedBaudRate, c.modemRate);
    EXPECT_EQ(probe.rateIndex, c.finalRateIndex);
    EXPECT_EQ(ProbeRates[probe.rateIndex + 1], c.modemRate);
    EXPECT_EQ(probe.progress, kPositions[c.steps - 1]);
    EXPECT_EQ(shown, std::vector<int>(kPositions.begin(), kPositions.begin() + c.steps));
    EXPECT_EQ(port.openedRates, std::vector<int>(kOrder.begin(), kOrder.begin() + c.steps));
    EXPECT_EQ(port.openedPorts, std::vector<int>(c.steps, 4));
    EXPECT_EQ(port.written, Repeat(kCommand, c.steps));
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Speeds, FindsModem,
                         ::testing::Values(FoundCase{115200, 1, 7}, FoundCase{57600, 2, 6},
                                           FoundCase{9600, 5, 3}, FoundCase{300, 9, -1}));

TEST_F(BaudProbeTest, SilentPortIsTriedAtEverySpeedThenReportedWithoutAnotherOpen)
{
    EXPECT_EQ(RunUntilDone(), ProbeResult::AllTried);
    EXPECT_EQ(steps, 10);
    EXPECT_EQ(shown, kPositions);
    EXPECT_EQ(port.openedRates, kOrder);
    EXPECT_EQ(probe.rateIndex, -1);
    EXPECT_EQ(probe.detectedBaudRate, 300);
    EXPECT_FALSE(port.IsOpen());

    // Asking again changes nothing.
    EXPECT_EQ(Round(), ProbeResult::AllTried);
    EXPECT_EQ(port.openedRates.size(), 9u);
}

struct ReplyCase {
    const char* name;
    std::string reply;
    bool answered;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyDecision : public BaudProbeTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyDecision, CountsOnlyTokenAfterTheFirstByte)
{
    port.replies[115200] = {GetParam().reply, 30};
    const ProbeResult result = Round();
    EXPECT_EQ(result, GetParam().answered ? ProbeResult::Detected : ProbeResult::NextRate);
    EXPECT_EQ(probe.Reply(), GetParam().reply);
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyDecision,
    ::testing::Values(ReplyCase{"EchoReplyOk", kGoodReply, true},
                      ReplyCase{"NoEcho", "\r\n+CSQ: 31,99\r\n\r\nOK\r\n", true},
                      ReplyCase{"TokenAtSecondByte", "x+CSQ:", true},
                      ReplyCase{"TokenAtFirstByte", "+CSQ: 17,99\r\n\r\nOK\r\n", false},
                      ReplyCase{"FirstOccurrenceAtFirstByte", "+CSQ: 1,2\r\n+CSQ: 3,4\r\n", false},
                      ReplyCase{"OkOnly", "AT+CSQ\r\r\nOK\r\n", false},
                      ReplyCase{"ErrorOnly", "AT+CSQ\r\r\nERROR\r\n", false},
                      ReplyCase{"TokenWithoutColon", "AT+CSQ\r\r\n+CSQ 17,99\r\n", false},
                      ReplyCase{"Garbage", std::string("\xf0\x00\x80\xff", 4), false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(BaudProbeTest, ReplyWaitingBeforeTheCommandIsDrainedNotCounted)
{
    port.Arrive(kGoodReply, clock.now);
    EXPECT_EQ(Round(), ProbeResult::NextRate);
    EXPECT_EQ(probe.Reply(), "");
}

TEST_F(BaudProbeTest, LeftoverBytesCannotCompleteTheTokenWithTheNextReply)
{
    // Undrained, "\r\n+CS" + "Q: 17,99" would read as an answer.
    port.Arrive("\r\n+CS", clock.now);
    port.replies[115200] = {"Q: 17,99\r\n\r\nOK\r\n", 30};
    EXPECT_EQ(Round(), ProbeResult::NextRate);
    EXPECT_EQ(probe.Reply(), "Q: 17,99\r\n\r\nOK\r\n");
}

struct TimingCase {
    int modemRate;
    uint32_t delayMs;
    bool answered;
};

void PrintTo(const TimingCase& c, std::ostream* os)
{
    *os << c.modemRate << " baud, reply after " << c.delayMs << " ms";
}

class ReplyTiming : public BaudProbeTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(ReplyTiming, ReplyCountsOnlyWithinTheWaitForItsSpeed)
{
    const TimingCase c = GetParam();
    port.replies[c.modemRate] = {kGoodReply, c.delayMs};
    probe.rateIndex = ProbeRateIndex(c.modemRate);

    EXPECT_EQ(Round(), c.answered ? ProbeResult::Detected : ProbeResult::NextRate);
}

// The wait is 500 ms plus about 50 bytes of line time at the speed tried.
INSTANTIATE_TEST_SUITE_P(Delays, ReplyTiming,
                         ::testing::Values(TimingCase{115200, 0, true}, TimingCase{115200, 500, true},
                                           TimingCase{115200, 520, false},
                                           TimingCase{9600, 540, true}, TimingCase{9600, 600, false},
                                           TimingCase{300, 2100, true}, TimingCase{300, 2200, false}));

TEST_F(BaudProbeTest, ReplyTooLateForItsSpeedIsDrainedAtTheNextStep)
{
    port.replies[115200] = {kGoodReply, 900};
    EXPECT_EQ(Round(), ProbeResult::NextRate);
    clock.now += 1000;  // idle time before the next step; the reply is in by now
    EXPECT_EQ(Round(), ProbeResult::NextRate);
    EXPECT_EQ(probe.detectedBaudRate, 57600);
    EXPECT_EQ(probe.Reply(), "");
}

TEST_F(BaudProbeTest, AnswerEndsTheWaitAtOnce)
{
    port.replies[300] = {kGoodReply, 35};
    probe.rateIndex = 0;
    const uint32_t start = clock.now;
    EXPECT_EQ(Round(), ProbeResult::Detected);
    EXPECT_EQ(clock.now - start, 35u);
}

class SilentWait : public BaudProbeTest, public ::testing::WithParamInterface<int> {};

TEST_P(SilentWait, LastsHalfASecondPlusTheLineTime)
{
    const int rate = GetParam();
    probe.rateIndex = ProbeRateIndex(rate);
    const uint32_t start = clock.now;
    EXPECT_EQ(Round(), ProbeResult::NextRate);
    const uint32_t lineMs = 50u * 10u * 1000u / static_cast<uint32_t>(rate);
    EXPECT_GE(clock.now - start, 500u + lineMs);
    EXPECT_LE(clock.now - start, 500u + lineMs + 1u);
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Speeds, SilentWait, ::testing::Values(115200, 9600, 1200, 300));

TEST_F(BaudProbeTest, WaitingNeverBlocksAndAsksForInputOrItsDeadline)
{
    const uint32_t start = clock.now;
    EXPECT_EQ(probe.Step(), ProbeResult::Waiting);
    EXPECT_EQ(clock.now, start);  // nothing sleeps
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(probe.Wanted(), NextTick::OnInputOrAfter(ProbeReplyWaitMs(115200)));
    clock.now += 100;
    EXPECT_EQ(probe.Step(), ProbeResult::Waiting);
    EXPECT_EQ(probe.Wanted(), NextTick::OnInputOrAfter(ProbeReplyWaitMs(115200) - 100));
}

TEST_F(BaudProbeTest, AbandonClosesThePortOfTheSpeedUnderWay)
{
    EXPECT_EQ(probe.Step(), ProbeResult::Waiting);
    probe.Abandon();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(BaudProbeTest, WaitIsMeasuredAcrossTheCounterWrap)
{
    clock.now = 0xFFFFFF00u;
    port.replies[115200] = {kGoodReply, 400};  // arrives after the wrap
    EXPECT_EQ(Round(), ProbeResult::Detected);
}

struct OpenFailureCase {
    int refusedRate;
    int position;
    int rateIndex;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << "refused at " << c.refusedRate; }

class OpenFailure : public BaudProbeTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, StopsAtTheSpeedThatWouldNotOpen)
{
    const OpenFailureCase c = GetParam();
    port.refusedRates.insert(c.refusedRate);
    EXPECT_EQ(RunUntilDone(), ProbeResult::OpenFailed);
    EXPECT_EQ(probe.detectedBaudRate, c.refusedRate);
    EXPECT_EQ(probe.rateIndex, c.rateIndex);
    EXPECT_EQ(probe.progress, c.position);
    EXPECT_EQ(shown.back(), c.position);
    EXPECT_EQ(port.written, Repeat(kCommand, shown.size() - 1));
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Speeds, OpenFailure,
                         ::testing::Values(OpenFailureCase{115200, 0, 7}, OpenFailureCase{38400, 25, 5}));

}  // namespace
