// The hold on ModemManager's modem for a run, over a scripted link that
// answers at once or when the test says: what is asked, in which order,
// what is logged, and what happens when the run ends before an answer.

#include "link/modem_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

const std::string kUid = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// Records the calls; answers them at once, or keeps them, in order, for
// Answer*.
class ScriptedLink : public ModemManagerLink {
public:
    void FindClaim(const std::string& portName, std::function<void(const ModemManagerClaim&)> done) override
    {
        // portName arrives as ModemManagerPortName gives it, so "/dev/ttyUSB7" comes in as
        // "ttyUSB7".
        calls.push_back("FindClaim " + portName);
        if (deferred)
            pendingClaims.push_back(done);
        else
            done(claim);
    }
    void Inhibit(const std::string& uid, bool inhibit, std::function<void(const std::string&)> done) override
    {
        calls.push_back(std::string(inhibit ? "Inhibit " : "Uninhibit ") + uid);
        if (deferred)
            pendingInhibits.push_back(done);
        else
            done(inhibit ? refusal : std::string());
    }

    // Answers the oldest waiting FindClaim with the current claim, so a test can change the claim
    // between answers.
    void AnswerClaim()
    {
        auto done = pendingClaims.front();
        pendingClaims.pop_front();
        done(claim);
    }
    // Answers the oldest waiting Inhibit or Uninhibit; an empty error means it succeeded.
    void AnswerInhibit(const std::string& error = {})
    {
        auto done = pendingInhibits.front();
        pendingInhibits.pop_front();
        done(error);
    }

    // By default ModemManager owns a modem at kUid, so Begin goes on to ask for Inhibit.
    ModemManagerClaim claim{ModemManagerClaim::Kind::Modem, kUid};
    std::string refusal;  // InhibitDevice's error, when it refuses
    bool deferred = false;
    std::vector<std::string> calls;
    // The deques keep waiting answers in the order they were asked, which is the order tests
    // answer them in.
    std::deque<std::function<void(const ModemManagerClaim&)>> pendingClaims;
    std::deque<std::function<void(const std::string&)>> pendingInhibits;
};

class HoldTest : public ::testing::Test {
protected:
    std::unique_ptr<ModemManagerHold> MakeHold()
    {
        return std::make_unique<ModemManagerHold>(link, [this](const std::string& line) { logged.push_back(line); });
    }
    void Begin(ModemManagerHold& hold)
    {
        hold.Begin("/dev/ttyUSB7", [this] { ++ready; });
    }

    ScriptedLink link;
    std::vector<std::string> logged;
    int ready = 0;
};

const std::string kLetGo = "ModemManager lets go of the modem on /dev/ttyUSB7 while Vavavediza uses it";

TEST_F(HoldTest, LetsGoForTheRunAndTakesItBackAtTheEnd)
{
    auto hold = MakeHold();
    Begin(*hold);
    // FindClaim comes first, and Inhibit uses the uid that the claim returned.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"FindClaim ttyUSB7", "Inhibit " + kUid}));
    EXPECT_EQ(logged, std::vector<std::string>{kLetGo});
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(hold->Holding());

    hold->End();
    EXPECT_EQ(link.calls.back(), "Uninhibit " + kUid);
    EXPECT_FALSE(hold->Holding());
    // Once: a second End, and the hold's end, ask nothing more.
    hold->End();
    hold.reset();
    // Three calls in all: FindClaim, Inhibit and Uninhibit.
    EXPECT_EQ(link.calls.size(), 3u);
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(HoldTest, TheHoldsEndTakesItBack)
{
    auto hold = MakeHold();
    Begin(*hold);
    hold.reset();
    EXPECT_EQ(link.calls.back(), "Uninhibit " + kUid);
}

TEST_F(HoldTest, NothingToAskWhenNoModemOfItsUsesThePort)
{
    // Nobody and NoService leave nothing to let go of, but ready is still called, once per kind.
    for (auto kind : {ModemManagerClaim::Kind::Nobody, ModemManagerClaim::Kind::NoService}) {
        link.calls.clear();
        link.claim = {kind, {}};
        auto hold = MakeHold();
        Begin(*hold);
        hold.reset();
        EXPECT_EQ(link.calls, std::vector<std::string>{"FindClaim ttyUSB7"});
    }
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(ready, 2);
}

TEST_F(HoldTest, ARefusalIsLoggedAndNothingIsGivenBack)
{
    link.refusal = "Already inhibited";
    auto hold = MakeHold();
    Begin(*hold);
    EXPECT_EQ(logged, std::vector<std::string>{
                          "ModemManager did not let go of the modem on /dev/ttyUSB7: Already inhibited"});
    // A refusal still lets the run start.
    EXPECT_EQ(ready, 1);
    hold.reset();
    // Nothing was let go of, so the hold's end asks no Uninhibit.
    EXPECT_EQ(link.calls.back(), "Inhibit " + kUid);
}

TEST_F(HoldTest, EndBeforeTheClaimIsKnownAsksNothingMore)
{
    link.deferred = true;
    auto hold = MakeHold();
    Begin(*hold);
    hold->End();
    link.AnswerClaim();
    EXPECT_EQ(link.calls, std::vector<std::string>{"FindClaim ttyUSB7"});
    // The run ended before the answer came, so ready is never called and no Inhibit is asked.
    EXPECT_EQ(ready, 0);
}

TEST_F(HoldTest, EndWhileLettingGoTakesItBackOnceLetGo)
{
    link.deferred = true;
    auto hold = MakeHold();
    Begin(*hold);
    link.AnswerClaim();
    hold->End();
    // End does not cancel an Inhibit still in flight; the Uninhibit waits for its answer.
    EXPECT_EQ(link.calls.back(), "Inhibit " + kUid);
    link.AnswerInhibit();
    EXPECT_EQ(link.calls.back(), "Uninhibit " + kUid);
    // Let go of and given back at once: nothing for the log.
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(ready, 0);
}

TEST_F(HoldTest, ReadyWaitsForTheAnswer)
{
    link.deferred = true;
    auto hold = MakeHold();
    Begin(*hold);
    EXPECT_EQ(ready, 0);
    link.AnswerClaim();
    EXPECT_EQ(ready, 0);
    // The claim is answered but the modem is not yet let go, so the hold is not holding.
    EXPECT_FALSE(hold->Holding());
    link.AnswerInhibit();
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(hold->Holding());
    // A second Begin while holding asks nothing.
    Begin(*hold);
    EXPECT_EQ(link.calls.size(), 2u);
}

TEST_F(HoldTest, AnswersAfterTheHoldIsGoneReachNobody)
{
    link.deferred = true;
    auto hold = MakeHold();
    Begin(*hold);
    hold.reset();
    link.AnswerClaim();
    EXPECT_EQ(link.calls, std::vector<std::string>{"FindClaim ttyUSB7"});
    EXPECT_EQ(ready, 0);
    EXPECT_TRUE(logged.empty());
}

TEST_F(HoldTest, AnAnswerAfterTheHoldIsGoneStillGivesTheModemBack)
{
    link.deferred = true;
    auto hold = MakeHold();
    Begin(*hold);
    link.AnswerClaim();
    hold.reset();
    link.AnswerInhibit();
    // The Inhibit went through after the hold was gone, so the modem is still given back.
    EXPECT_EQ(link.calls.back(), "Uninhibit " + kUid);
    EXPECT_TRUE(logged.empty());
}

TEST_F(HoldTest, AnotherPortMayFollowBeforeTheFirstAnswer)
{
    // A port chosen, then another before ModemManager answered for the first.
    link.deferred = true;
    auto hold = MakeHold();
    Begin(*hold);
    hold->End();
    hold->Begin("/dev/ttyUSB8", [this] { ++ready; });
    EXPECT_EQ(link.calls, (std::vector<std::string>{"FindClaim ttyUSB7", "FindClaim ttyUSB8"}));
    link.AnswerClaim();  // for the first: nothing more
    link.AnswerClaim();  // for the second
    link.AnswerInhibit();
    // The scripted claim has the same uid for both ports, so the Inhibit names kUid.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"FindClaim ttyUSB7", "FindClaim ttyUSB8", "Inhibit " + kUid}));
    EXPECT_EQ(logged, std::vector<std::string>{
                          "ModemManager lets go of the modem on /dev/ttyUSB8 while Vavavediza uses it"});
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(hold->Holding());
}

TEST(ModemManagerPortName, IsThePathUnderDevWithLinksFollowed)
{
    TempDir dir;
    const std::string link = dir.File("modem");
    std::filesystem::create_symlink("/dev/null", link);
    // Links are followed before the name is taken, so a link to /dev/null gives "null".
    EXPECT_EQ(ModemManagerPortName(link), "null");
    // A path under /dev that does not exist keeps its name, and subdirectories under /dev stay
    // part of the name.
    EXPECT_EQ(ModemManagerPortName("/dev/ttyUSB0-not-here"), "ttyUSB0-not-here");
    EXPECT_EQ(ModemManagerPortName("/dev/pts/ptmx"), "pts/ptmx");
    // Outside /dev only the file name is left.
    EXPECT_EQ(ModemManagerPortName(dir.File("not-under-dev")), "not-under-dev");
}

}  // namespace
