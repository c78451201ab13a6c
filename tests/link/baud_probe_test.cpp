/*
 * Drives baud-rate detection on a FakeClock and a TimedLinePort whose replies arrive at set delays
 * for each speed. RateCheck tries one speed: it opens the port, drops bytes already waiting,
 * writes AT+CSQ, waits for a reply whose first "+CSQ:" comes after its first byte, and closes.
 * BaudProbe repeats this over the speeds RateWalk gives, fastest first, and reports a progress
 * position for each. Both are polled: the fixture calls Poll or Advance, then moves the clock as
 * Wanted() asks, as an event loop would. The port records each open's rate and device and every
 * byte written, and the tests compare these records.
 */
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
// The modem's echo of the command, the reply and OK; only the "+CSQ:" past the first byte decides.
const std::string kGoodReply = "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n";

std::string Repeat(const std::string& text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

const std::string kDevice = "/dev/ttyFAKE";

class BaudProbeTest : public ::testing::Test {
protected:
    // Moves the clock as a loop honours `next`: to when the driver wants its
    // next step or, if it waits for input, to when the line delivers some,
    // whichever comes first.
    void Honour(const NextTick& next)
    {
        // Every wait handed to a loop must carry a deadline.
        EXPECT_TRUE(next.afterMs.has_value());
        uint32_t wake = clock.now + next.afterMs.value_or(0);
        // Times are compared as distances from now in unsigned 32-bit arithmetic, so their order
        // survives the counter's wrap. With now at 0xFFFFFF00, a 500 ms deadline wraps to 244 and
        // a reply 400 ms away wraps to 144, but their distances, 500 and 400, still order them
        // correctly.
        if (const auto arrival = port.NextArrival(); next.onInput && arrival && *arrival - clock.now < wake - clock.now)
            wake = *arrival;
        clock.now = wake;
    }

    // One speed, as a loop on the fake clock runs a check of it.
    RateCheck::Result Check(int rate)
    {
        // A speed that cannot be opened counts as silent here.
        if (!check.Begin(kDevice, rate))
            return RateCheck::Result::Silent;
        // The guard turns a check that never decides into a test failure instead of a hang.
        for (int guard = 0; guard < 1000; ++guard) {
            const RateCheck::Result result = check.Poll();
            if (result != RateCheck::Result::Waiting)
                return result;
            Honour(check.Wanted());
        }
        ADD_FAILURE() << "the check never decided";
        return RateCheck::Result::Waiting;
    }

    // The whole detection, recording the progress position each speed
    // showed.
    DetectionEnd Detect()
    {
        for (int guard = 0; guard < 1000; ++guard) {
            // Advance reports each speed's progress position through the callback, and shown
            // collects them.
            if (const std::optional<DetectionEnd> end =
                    probe.Advance([this](int position) { shown.push_back(position); }))
                return *end;
            Honour(probe.Wanted());
        }
        ADD_FAILURE() << "the probe never decided";
        return {};
    }

    FakeClock clock;
    TimedLinePort port{clock};
    RateCheck check{port, clock};
    BaudProbe probe{port, clock, kDevice};
    std::vector<int> shown;
};

// The bar positions of the nine steps, fastest speed first.
const std::vector<int> kPositions = {0, 12, 25, 37, 50, 62, 75, 87, 100};
// The speeds in the order they are tried.
const std::vector<int> kOrder = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300};

// steps is how many speeds are tried, the modem's own included: its place in kOrder plus one.
struct FoundCase {
    int modemRate;
    int steps;
};

// gtest uses this overload to print a parameter in test output instead of its raw bytes.
void PrintTo(const FoundCase& c, std::ostream* os) { *os << "modem at " << c.modemRate; }

class FindsModem : public BaudProbeTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FindsModem, AtItsOwnSpeedAfterTryingTheFasterOnes)
{
    const FoundCase c = GetParam();
    // The modem's own speed gets a good reply 40 ms after the command.
    port.replies[c.modemRate] = {kGoodReply, 40};
    // Garbage at a wrong speed must not stop the search.
    for (int rate : kOrder)
        if (rate > c.modemRate)
            port.replies[rate] = {std::string("\xf8\x80\x00\xfe\x7f", 5), 40};

    const DetectionEnd end = Detect();
    EXPECT_EQ(end.kind, DetectionEnd::Kind::Detected);
    EXPECT_EQ(end.rate, c.modemRate);
    EXPECT_EQ(end.Describe(), "a modem answered at " + std::to_string(c.modemRate) + " baud");
    EXPECT_EQ(probe.Trying(), c.modemRate);
    // The positions are 100 × i / 8 rounded down for the i-th speed, so the fifth speed, 9600,
    // shows 50.
    EXPECT_EQ(shown, std::vector<int>(kPositions.begin(), kPositions.begin() + c.steps));
    // Every speed up to the modem's is opened once, on the same device, and gets one command.
    EXPECT_EQ(port.openedRates, std::vector<int>(kOrder.begin(), kOrder.begin() + c.steps));
    EXPECT_EQ(port.openedDevices, std::vector<std::string>(c.steps, kDevice));
    EXPECT_EQ(port.written, Repeat(kCommand, c.steps));
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Speeds, FindsModem,
                         ::testing::Values(FoundCase{115200, 1}, FoundCase{57600, 2}, FoundCase{9600, 5},
                                           FoundCase{300, 9}));

TEST_F(BaudProbeTest, SilentPortIsTriedAtEverySpeedThenReportedWithoutAnotherOpen)
{
    // With no replies set, every speed is silent.
    const DetectionEnd end = Detect();
    EXPECT_EQ(end.kind, DetectionEnd::Kind::NoModem);
    EXPECT_EQ(end.Describe(), "no modem answered at any rate");
    EXPECT_EQ(shown, kPositions);
    EXPECT_EQ(port.openedRates, kOrder);
    EXPECT_FALSE(port.IsOpen());

    // Asking again changes nothing.
    EXPECT_EQ(Detect().kind, DetectionEnd::Kind::NoModem);
    // The count is still nine opens, because a finished probe does not start again.
    EXPECT_EQ(port.openedRates.size(), 9u);
}

TEST(RateWalkTest, OnceThroughOrRoundAndRound)
{
    RateWalk once(RateWalk::Once);
    RateWalk round(RateWalk::RoundAndRound);
    std::vector<int> onceRates;
    std::vector<int> roundRates;
    // 27 calls make three rounds: Once gives nine rates and then nothing, while RoundAndRound
    // starts over after 300.
    for (int i = 0; i < 27; ++i) {
        if (const std::optional<int> rate = once.Next())
            onceRates.push_back(*rate);
        roundRates.push_back(*round.Next());
    }
    EXPECT_EQ(onceRates, kOrder);
    std::vector<int> thrice = kOrder;
    thrice.insert(thrice.end(), kOrder.begin(), kOrder.end());
    thrice.insert(thrice.end(), kOrder.begin(), kOrder.end());
    EXPECT_EQ(roundRates, thrice);

    round.Next();
    // Restart after a Next goes back to the fastest speed.
    round.Restart();
    EXPECT_EQ(round.Next(), 115200);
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
    // The reply arrives 30 ms after the command, within any speed's wait.
    port.replies[115200] = {GetParam().reply, 30};
    const RateCheck::Result result = Check(115200);
    EXPECT_EQ(result, GetParam().answered ? RateCheck::Result::Answered : RateCheck::Result::Silent);
    // reply keeps every byte that arrived after the command, whether or not it counted.
    EXPECT_EQ(check.reply, GetParam().reply);
    EXPECT_FALSE(port.IsOpen());
}

// Only the first "+CSQ:" counts, and only if it starts after byte 0. "x+CSQ:" answers, while a
// reply opening with "+CSQ:" does not, even with a second one later. The token needs its colon,
// and OK or ERROR alone is silent. The last argument names each case by its name field.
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
    // The reply is already waiting when the check starts, so it is drained before the command and
    // nothing counts.
    port.Arrive(kGoodReply, clock.now);
    EXPECT_EQ(Check(115200), RateCheck::Result::Silent);
    EXPECT_EQ(check.reply, "");
}

TEST_F(BaudProbeTest, LeftoverBytesCannotCompleteTheTokenWithTheNextReply)
{
    // Undrained, "\r\n+CS" + "Q: 17,99" would read as an answer.
    port.Arrive("\r\n+CS", clock.now);
    port.replies[115200] = {"Q: 17,99\r\n\r\nOK\r\n", 30};
    EXPECT_EQ(Check(115200), RateCheck::Result::Silent);
    // reply holds only the bytes that arrived after the command, and without the leftover "+CS"
    // they contain no token.
    EXPECT_EQ(check.reply, "Q: 17,99\r\n\r\nOK\r\n");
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
    // At 115200 the wait is 500 + 500000 / 115200 = 504 ms, so 500 answers and 520 does not. At
    // 9600 it is 552 ms (540 answers, 600 does not), and at 300 it is 2166 ms (2100 answers, 2200
    // does not).
    EXPECT_EQ(Check(c.modemRate), c.answered ? RateCheck::Result::Answered : RateCheck::Result::Silent);
}

// The wait is 500 ms plus about 50 bytes of line time at the speed tried.
INSTANTIATE_TEST_SUITE_P(Delays, ReplyTiming,
                         ::testing::Values(TimingCase{115200, 0, true}, TimingCase{115200, 500, true},
                                           TimingCase{115200, 520, false},
                                           TimingCase{9600, 540, true}, TimingCase{9600, 600, false},
                                           TimingCase{300, 2100, true}, TimingCase{300, 2200, false}));

TEST_F(BaudProbeTest, ReplyTooLateForItsSpeedIsDrainedAtTheNextSpeed)
{
    // 900 ms is past 115200's wait of about 504 ms.
    port.replies[115200] = {kGoodReply, 900};
    EXPECT_EQ(Check(115200), RateCheck::Result::Silent);
    clock.now += 1000;  // idle time before the next speed; the reply is in by now
    EXPECT_EQ(Check(57600), RateCheck::Result::Silent);
    // The late reply was already waiting when 57600 opened, so it is drained rather than taken as
    // 57600's answer.
    EXPECT_EQ(check.reply, "");
}

TEST_F(BaudProbeTest, AnswerEndsTheWaitAtOnce)
{
    port.replies[300] = {kGoodReply, 35};
    const uint32_t start = clock.now;
    EXPECT_EQ(Check(300), RateCheck::Result::Answered);
    // At 300 baud the wait is about 2166 ms, but the clock moves only the 35 ms to the reply.
    EXPECT_EQ(clock.now - start, 35u);
}

class SilentWait : public BaudProbeTest, public ::testing::WithParamInterface<int> {};

TEST_P(SilentWait, LastsHalfASecondPlusTheLineTime)
{
    const int rate = GetParam();
    const uint32_t start = clock.now;
    EXPECT_EQ(Check(rate), RateCheck::Result::Silent);
    // 50 bytes of 10 bits each at `rate` bits per second, in whole milliseconds: for example
    // 500000 / 1200 = 416. The upper bound allows 1 ms more for rounding.
    const uint32_t lineMs = 50u * 10u * 1000u / static_cast<uint32_t>(rate);
    EXPECT_GE(clock.now - start, 500u + lineMs);
    EXPECT_LE(clock.now - start, 500u + lineMs + 1u);
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Speeds, SilentWait, ::testing::Values(115200, 9600, 1200, 300));

TEST_F(BaudProbeTest, WaitingNeverBlocksAndAsksForInputOrItsDeadline)
{
    const uint32_t start = clock.now;
    // The first Advance opens 115200, writes the command at once and returns no end.
    EXPECT_FALSE(probe.Advance());
    EXPECT_EQ(clock.now, start);  // nothing sleeps
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(probe.Wanted(), NextTick::OnInputOrAfter(ProbeReplyWaitMs(115200)));
    clock.now += 100;
    EXPECT_FALSE(probe.Advance());
    // The deadline counts from the command, so 100 ms later 100 ms less remains.
    EXPECT_EQ(probe.Wanted(), NextTick::OnInputOrAfter(ProbeReplyWaitMs(115200) - 100));
}

TEST_F(BaudProbeTest, AbandonClosesThePortOfTheSpeedUnderWay)
{
    EXPECT_FALSE(probe.Advance());
    probe.Abandon();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(BaudProbeTest, WaitIsMeasuredAcrossTheCounterWrap)
{
    // 256 ms before the 32-bit counter wraps, so the 400 ms reply lands after the wrap.
    clock.now = 0xFFFFFF00u;
    port.replies[115200] = {kGoodReply, 400};  // arrives after the wrap
    EXPECT_EQ(Check(115200), RateCheck::Result::Answered);
}

struct OpenFailureCase {
    int refusedRate;
    int position;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << "refused at " << c.refusedRate; }

class OpenFailure : public BaudProbeTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, StopsAtTheSpeedThatWouldNotOpen)
{
    const OpenFailureCase c = GetParam();
    // refusedRates makes the port's open fail at that speed.
    port.refusedRates.insert(c.refusedRate);
    const DetectionEnd end = Detect();
    EXPECT_EQ(end.kind, DetectionEnd::Kind::OpenFailed);
    EXPECT_EQ(end.rate, c.refusedRate);
    // The refused speed's position is still shown: 38400 is the third speed, so 25.
    EXPECT_EQ(shown.back(), c.position);
    // One command is written for each speed opened before the refused one.
    EXPECT_EQ(port.written, Repeat(kCommand, shown.size() - 1));
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Speeds, OpenFailure,
                         ::testing::Values(OpenFailureCase{115200, 0}, OpenFailureCase{38400, 25}));

}  // namespace
