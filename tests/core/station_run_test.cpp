// A station's run: the modem is asked its serial number before the version
// check, and the run holds until the station gives it that modem's inputs.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "provisioning/provisioning.h"
#include "tests/support/fakes.h"

namespace {

// The log heading that opens the serial-number step. Each ReadSerial row expects its logged text
// right after it.
const std::string kGsnHeading = "\n---------- Read Serial Number ----------\n";

// Runs a real ProvisioningMachine against a scripted port, a fake clock and an event recorder.
// These members are declared before `machine`, so they already exist when its constructor binds
// them.
class StationRun : public ::testing::Test {
protected:
    StationRun() : machine(port, clock, events)
    {
        // A modem that answers every command with OK, the restart report
        // and the update's report included, unless `answers` says else.
        port.onWrite = [this](const std::string& command) {
            // A scripted answer replaces the default reply; an empty one leaves the command
            // unanswered.
            if (const auto it = answers.find(command); it != answers.end()) {
                port.input += it->second;
                return;
            }
            // By default the reply is the echo followed by OK. The CSQ reply is rebuilt whole so
            // that the report comes before the OK.
            std::string reply = command + "\r\nOK\r\n";
            if (command == "AT+WCMT=1\r")
                reply += "\r\n+WIND: 3\r\n";
            if (command == "AT+CSQ\r")
                reply = command + "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
            if (command == "AT+CDV*95955\r")
                reply += "\r\n+WROM: 1\r\n";
            port.input += reply;
        };
        // The machine is attached before the fake port is opened.
        machine.Attach(where, 9600);
        port.Open(where.device, 9600);
    }

    // Ticks as a loop honours the machine, on the fake clock, until `done`
    // holds or the machine wants nothing but its timer.
    void RunUntil(const std::function<bool()>& done)
    {
        // The 2000-tick cap stops a stuck machine from hanging the test.
        for (int i = 0; i < 2000 && !done(); ++i) {
            const NextTick next = machine.ProvisioningTick();
            if (done())
                return;
            // Tick again without moving the clock when the machine asks to run now or is waiting
            // for input that is already buffered.
            if (next.now || (next.onInput && !port.input.empty()))
                continue;
            // A machine that wants neither a timer nor input would never wake, so the loop stops.
            if (!next.afterMs && !next.onInput)
                return;
            // With no timer asked for, such as when it is waiting only on input that has not come,
            // the clock moves 1000 ms.
            clock.now += next.afterMs.value_or(1000);
        }
    }

    // The run holds right after the "serial" event, since nothing else is recorded until inputs
    // come.
    bool Holding() const { return !events.kinds.empty() && events.kinds.back() == "serial"; }

    // Only the port and readSerial are set, so the run must stop for the real inputs once it has
    // the serial.
    RunInputs StationInputs() const { return RunInputs{.port = where, .readSerial = true}; }
    // The MDN, the second number, the desired rate and the port.
    RunInputs Entry() const { return RunInputs{"5551234567", "5559876543", 115200, where}; }

    PortId where{"/dev/ttyFAKE", "COM3"};
    ScriptedPort port;
    FakeClock clock;
    RecordingEvents events;
    std::map<std::string, std::string> answers;  // by command
    ProvisioningMachine machine;
};

struct SerialCase {
    const char* name;
    std::string reply;                  // to AT+GSN; empty: none
    std::optional<std::string> serial;  // what the run takes from it
    std::string logged;                 // in the log after the heading
};
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class ReadSerial : public StationRun, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(ReadSerial, HoldsWithTheAnswerThenRunsTheEntryGiven)
{
    const SerialCase& c = GetParam();
    answers["AT+GSN\r"] = c.reply;
    ASSERT_TRUE(machine.Start(StationInputs()));
    RunUntil([this] { return Holding(); });

    // Exactly one serial event, carrying none when the reply gave no serial or none came at all.
    ASSERT_EQ(events.serials.size(), 1u);
    EXPECT_EQ(events.serials[0], c.serial);
    // Only AT+GSN has gone out while the run holds.
    EXPECT_EQ(port.commands, std::vector<std::string>{"AT+GSN\r"});
    const std::string log = events.Joined();
    ASSERT_NE(log.find(kGsnHeading), std::string::npos) << log;
    EXPECT_NE(log.find(kGsnHeading + c.logged), std::string::npos) << log;
    EXPECT_TRUE(machine.IsRunning());
    // Holding: nothing goes out until the inputs come, however long.
    EXPECT_EQ(machine.Wanted(), NextTick::AtTimer());
    // Even a minute on the clock sends nothing more.
    clock.now += 60000;
    machine.ProvisioningTick();
    EXPECT_EQ(port.commands.size(), 1u);

    ASSERT_TRUE(machine.ProvideInputs(Entry()));
    RunUntil([this] { return !machine.IsRunning(); });
    ASSERT_EQ(events.runs.size(), 1u);
    const RunReport& report = events.runs[0];
    EXPECT_EQ(report.result, RunOutcome::Success) << events.Joined();
    EXPECT_EQ(report.serial, c.serial);
    EXPECT_EQ(report.inputs.mdn, "5551234567");
    EXPECT_EQ(report.inputs.desiredRate, 115200);
    ASSERT_GE(port.commands.size(), 3u);
    // After AT+GSN the run goes on as a plain one, starting with ATI3.
    EXPECT_EQ(port.commands[1], "ATI3\r");
    EXPECT_EQ(port.commands[3], "AT+WMDN=5551234567\r");
    // The serial number is step 0, before the nine every run has.
    const std::vector<int> indexes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(events.stepIndexes, indexes);
    EXPECT_EQ(report.steps.front().step, "Read Serial Number");
}

// PlainLine logs the whole reply after the heading. ReportForm checks the log only up to the
// serial. NoAnswer scripts an empty reply, so the command times out and the timeout line is logged
// instead.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadSerial,
    ::testing::Values(
        SerialCase{"PlainLine", "AT+GSN\r\r\n990000862471854\r\n\r\nOK\r\n", "990000862471854",
                   "AT+GSN\r\r\n990000862471854\r\n\r\nOK\r\n"},
        SerialCase{"ReportForm", "AT+GSN\r\r\n+GSN: 35209900176148\r\n\r\nOK\r\n", "35209900176148",
                   "AT+GSN\r\r\n+GSN: 35209900176148"},
        SerialCase{"Error", "AT+GSN\r\r\nERROR\r\n", std::nullopt, "AT+GSN\r\r\nERROR\r\n"},
        SerialCase{"NoAnswer", "", std::nullopt, "\nRead Serial Number (AT+GSN) Timed Out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationRun, OnePauseBeforeTheFirstCommandOnly)
{
    ASSERT_TRUE(machine.Start(StationInputs()));
    const uint32_t start = clock.now;
    RunUntil([this] { return !port.commands.empty(); });
    // The first command waits 2000 ms on the fake clock.
    EXPECT_EQ(clock.now - start, 2000u);
    RunUntil([this] { return Holding(); });
    const uint32_t held = clock.now;
    ASSERT_TRUE(machine.ProvideInputs(Entry()));
    RunUntil([this] { return port.commands.size() == 2; });
    EXPECT_EQ(port.commands.back(), "ATI3\r");
    // ATI3 goes out as soon as the inputs come, with no clock movement and no second pause.
    EXPECT_EQ(clock.now, held);
}

TEST_F(StationRun, StoppedWhileHoldingEndsAsStoppedAtTheSerialNumber)
{
    answers["AT+GSN\r"] = "AT+GSN\r\r\n990000862471854\r\n\r\nOK\r\n";
    ASSERT_TRUE(machine.Start(StationInputs()));
    RunUntil([this] { return Holding(); });
    // Stopping while holding yields a report marked interrupted at the serial step, and it keeps
    // the serial already read. Inputs are refused from then on.
    ASSERT_TRUE(machine.Stop());
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].result, RunOutcome::Interrupted);
    EXPECT_EQ(events.runs[0].failedStep, "Read Serial Number");
    EXPECT_EQ(events.runs[0].serial, "990000862471854");
    EXPECT_FALSE(machine.ProvideInputs(Entry()));
}

TEST_F(StationRun, PortLostWhileHoldingEndsTheRun)
{
    ASSERT_TRUE(machine.Start(StationInputs()));
    RunUntil([this] { return Holding(); });
    // Closing the fake port makes the machine ask for a tick at once. That single tick ends the
    // run with an error naming the port.
    port.open = false;
    EXPECT_EQ(machine.Wanted(), NextTick::Now());
    machine.ProvisioningTick();
    ASSERT_EQ(events.runs.size(), 1u);
    EXPECT_EQ(events.runs[0].result, RunOutcome::Error);
    EXPECT_NE(events.Joined().find("COM3 (/dev/ttyFAKE) disappeared"), std::string::npos);
}

TEST_F(StationRun, InputsAreRefusedOutsideTheHold)
{
    // Inputs are refused before any run, and in a run started with full inputs and no serial read.
    EXPECT_FALSE(machine.ProvideInputs(Entry()));
    ASSERT_TRUE(machine.Start(Entry()));
    EXPECT_FALSE(machine.ProvideInputs(Entry()));
    // A plain run never asks for the serial number.
    RunUntil([this] { return !machine.IsRunning(); });
    ASSERT_FALSE(port.commands.empty());
    EXPECT_EQ(port.commands.front(), "ATI3\r");
    EXPECT_FALSE(events.runs.back().serial);
}

}  // namespace
