// The simulator's engine on a clock of its own: what it queues, item by item,
// and how much, for faults whose worth is in exact amounts and in what goes
// out in one write.

#include "sim/modem_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/occurrences.h"

namespace {

using namespace std::chrono_literals;
using Clock = ModemCore::Clock;
using Options = ModemCore::Options;

const std::string kOk = "\r\nOK\r\n";
const std::string kWrom = "\r\n+WROM: 1\r\n";

// Echo is off so the queued items hold only answers, and a one-second update makes rates come out
// exact: with four progress lines the update reports 20%, 40%, 60% and 80%, and junk at N bytes a
// second totals N bytes.
Options QuietOptions()
{
    Options o;
    o.echo = false;
    o.otaTime = 1000ms;
    o.otaProgressLines = 4;
    return o;
}

class CoreTest : public ::testing::Test {
protected:
    void Make(const Options& options)
    {
        // Begin ties the core's clock to the fixture's `now`, so Make must come before any Send,
        // Take or RunUntil, all of which dereference `core`.
        core = std::make_unique<ModemCore>(options);
        core->Begin(now);
    }
    void Send(const std::string& line)
    {
        // The sender's rate is always the core's own current rate, so these bytes are never taken
        // as garbled by a speed mismatch.
        core->Receive(line.data(), line.size(), core->State().currentRate, now);
    }
    // What a reader that keeps up would receive, one string per queued item.
    std::vector<std::string> Take()
    {
        std::vector<std::string> items;
        auto& out = core->Output();
        while (!out.empty()) {
            // Items that are not bytes mark a rate change; applying it when the reader reaches it
            // keeps later bytes on the new speed, as a real reader would switch.
            if (out.front().kind == OutItem::Kind::Bytes)
                items.push_back(out.front().bytes);
            else
                core->SetCurrentRate(out.front().rate);
            out.pop_front();
        }
        return items;
    }
    static std::string Joined(const std::vector<std::string>& items)
    {
        std::string all;
        for (const auto& item : items)
            all += item;
        return all;
    }
    // Runs every timed event up to `until`, as the simulator's loop would,
    // draining the output after each when `drain`.
    std::string RunUntil(Clock::time_point until, bool drain = true)
    {
        std::string got;
        while (core->NextEvent() <= until) {
            // The max keeps time from running backwards should the next event already be overdue.
            now = std::max(now, core->NextEvent());
            core->Advance(now);
            // After Advance the next event must lie past `now`; one still due would make the
            // simulator's loop call Advance again without sleeping.
            EXPECT_GT(core->NextEvent(), now) << "an event left due: the loop would spin";
            if (drain)
                got += Joined(Take());
        }
        // A last Advance at `until` itself lets the core produce what is due by then even when no
        // event falls exactly on it.
        now = until;
        core->Advance(now);
        if (drain)
            got += Joined(Take());
        return got;
    }

    Clock::time_point start = Clock::time_point{} + 1h;
    Clock::time_point now = start;
    std::unique_ptr<ModemCore> core;
};

// ---- Junk during the over-air update. ----

TEST_F(CoreTest, JunkFloodsTheUpdateAtItsRateWithoutATokenUntilItEnds)
{
    Options o = QuietOptions();
    // Junk at 200000 bytes a second over the one-second update.
    o.faults.junkDuringOta = 200'000;
    Make(o);
    Send("AT+CDV*95955\r");
    std::string got = Joined(Take());
    got += RunUntil(start + o.otaTime);

    ASSERT_TRUE(got.starts_with(kOk));
    ASSERT_GE(got.size(), kOk.size() + kWrom.size());
    ASSERT_TRUE(got.ends_with(kWrom));
    // Between the OK and the report lies only junk and the four progress frames; the frames are
    // cut out below so the rest is counted as junk alone.
    std::string junk = got.substr(kOk.size(), got.size() - kOk.size() - kWrom.size());
    for (const char* progress : {"20%", "40%", "60%", "80%"}) {
        const std::string frame = FrameLine(std::string("OTA progress ") + progress);
        const std::size_t at = junk.find(frame);
        ASSERT_NE(at, std::string::npos) << progress << " lost in the junk";
        junk.erase(at, frame.size());
    }

    // 200000 bytes a second for the 1000 ms update gives exactly 200000 bytes.
    EXPECT_EQ(junk.size(), 200'000u) << "one second at 200000 bytes a second";
    EXPECT_TRUE(std::all_of(junk.begin(), junk.end(), [](char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n';
    }));
    EXPECT_GT(Occurrences(junk, "\r\n"), 100u) << "junk comes in lines";
    // Junk never forms a result token: only the one OK and the one report appear, with no ERROR or
    // +WIND.
    EXPECT_EQ(Occurrences(got, "OK\r"), 1u);
    EXPECT_EQ(Occurrences(got, "+WROM:"), 1u);
    EXPECT_EQ(Occurrences(got, "ERROR\r"), 0u);
    EXPECT_EQ(Occurrences(got, "+WIND:"), 0u);

    // Running on to three times the update's length yields nothing more.
    EXPECT_EQ(RunUntil(start + 3 * o.otaTime), "") << "junk after the update ended";
}

TEST_F(CoreTest, JunkStopsWithAnUpdateThatFails)
{
    Options o = QuietOptions();
    o.faults.junkDuringOta = 10'000;
    o.faults.otaError = true;
    Make(o);
    Send("AT+CDV*95955\r");
    const std::string got = Joined(Take()) + RunUntil(start + o.otaTime);
    // rfind finds the last ERROR, and its 9 bytes must end the output.
    const std::size_t error = got.rfind("\r\nERROR\r\n");
    ASSERT_NE(error, std::string::npos);
    EXPECT_EQ(error + 9, got.size()) << "junk went on after the update's ERROR";
    EXPECT_EQ(core->State().otaCompleted, 0);
}

TEST_F(CoreTest, JunkForAReaderThatDoesNotKeepUpIsLostNotQueued)
{
    Options o = QuietOptions();
    o.faults.junkDuringOta = 1'000'000;
    Make(o);
    Send("AT+CDV*95955\r");
    // With `drain` false nothing is taken off the queue, so everything produced in the 999 ms
    // stays there to be measured.
    RunUntil(start + o.otaTime - 1ms, false);
    std::size_t queued = 0;
    for (const auto& item : core->Output())
        queued += item.bytes.size();
    EXPECT_GT(queued, 10'000u);
    // At a megabyte a second, 999 ms would be about 999000 bytes; between 10000 and 100000 queued
    // means the excess was dropped.
    EXPECT_LT(queued, 100'000u) << "a megabyte was due; the queue must not hold it";
}

// ---- Long lines. ----

TEST_F(CoreTest, LongLineInPlaceOfTheProgressThenTheReport)
{
    Options o = QuietOptions();
    o.faults.longLineDuringOta = 100'000;
    Make(o);
    Send("AT+CDV*95955\r");
    const std::vector<std::string> first = Take();
    // The OK and the long line come as two items, each in one write; no progress lines follow.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], kOk);
    const std::string& line = first[1];
    // Two bytes of leading CR LF and then 100000 bytes with no line end of their own.
    ASSERT_EQ(line.size(), 2 + 100'000u);
    EXPECT_EQ(line.substr(0, 2), "\r\n");
    EXPECT_EQ(line.find_first_of("\r\n", 2), std::string::npos) << "the line ended";
    EXPECT_EQ(RunUntil(start + o.otaTime), kWrom);
}

TEST_F(CoreTest, LongLineAnswersItsCommandAndChangesNothing)
{
    Options o = QuietOptions();
    // Maps a command prefix to the length of the line that replaces its answer.
    o.faults.longLineOn = {{"AT+WSPC", 3000}};
    Make(o);
    Send("AT+WSPC=1,418263\r");
    const std::vector<std::string> items = Take();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].size(), 2 + 3000u);
    EXPECT_EQ(items[0].find_first_of("\r\n", 2), std::string::npos);
    EXPECT_FALSE(core->State().unlocked);
    Send("AT\r");
    EXPECT_EQ(Joined(Take()), kOk) << "other commands answer as usual";
}

TEST_F(CoreTest, SameSeedSameBytesOtherSeedOtherBytes)
{
    auto run = [&](unsigned seed) {
        Options o = QuietOptions();
        o.seed = seed;
        o.faults.junkDuringOta = 5000;
        o.faults.longLineOn = {{"ATI3", 500}};
        // Each run resets `now` to `start`, so the two runs with seed 7 see the same times and
        // differ only if the seed does.
        now = start;
        Make(o);
        Send("ATI3\r");
        Send("AT+CDV*95955\r");
        return Joined(Take()) + RunUntil(start + o.otaTime);
    };
    const std::string first = run(7);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
}

// ---- Answers that come in one write. ----

TEST_F(CoreTest, ErrorThenOkInOneWriteChangingNothing)
{
    Options o = QuietOptions();
    o.faults.errorThenOkOn = {"AT+WSPC"};
    Make(o);
    Send("AT+WSPC=1,418263\r");
    // ERROR and OK arrive together as a single item, and the unlock is not applied.
    EXPECT_EQ(Take(), std::vector<std::string>{"\r\nERROR\r\n" + kOk});
    EXPECT_FALSE(core->State().unlocked);
}

TEST_F(CoreTest, ReportWithCommitOkInOneWriteAndBackAtOnce)
{
    Options o = QuietOptions();
    // An hour-long restart means any report seen here can only come from the fault itself.
    o.restartTime = 1h;
    o.faults.reportWithCommitOk = true;
    o.faults.rssiAfterRestart = 6;
    Make(o);
    Send("AT+WSPC=1,418263\r");
    Take();
    Send("AT+WCMT=1\r");
    EXPECT_EQ(Take(), std::vector<std::string>{kOk + "\r\n+WIND: 3\r\n"});
    const ModemState& s = core->State();
    EXPECT_EQ(s.commits, 1);
    EXPECT_EQ(s.restarts, 1);
    EXPECT_FALSE(s.restarting);
    EXPECT_FALSE(s.unlocked) << "the restart locks the module again";

    Send("AT+CSQ\r");  // no time has passed
    // The CSQ value set for after the restart is already in force without any time passing.
    EXPECT_EQ(Joined(Take()), "\r\n+CSQ: 6,99\r\n" + kOk);
}

}  // namespace
