// The JSON Lines of --events: each event as other programs read it, and the
// result line holding the run record exactly as --json prints it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "station/event_json.h"

namespace {

using nlohmann::json;

TEST(EventLine, EachEventOfTheSchema)
{
    const RunInputs inputs{"5551234567", "5551234567", 9600, {"/dev/ttyUSB0", "COM3"}};
    const RunReport report{};
    struct Case {
        ProvisioningEvent event;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {RunStarted{inputs, 700}, R"({"event":"run-started","port":"COM3","t_ms":1500})"},
        {StepBegun{"Wait For Reboot", 6, 9},
         R"({"event":"step","port":"COM3","t_ms":1500,"index":6,"count":9,"step":"Wait For Reboot"})"},
        {WaitBegun{"Wait For Reboot", 30000},
         R"({"event":"wait","port":"COM3","t_ms":1500,"step":"Wait For Reboot","limit_ms":30000})"},
        {SignalRead{-73, 20}, R"({"event":"signal","port":"COM3","t_ms":1500,"dbm":-73})"},
        {SignalRead{std::nullopt, 0}, R"({"event":"signal","port":"COM3","t_ms":1500,"dbm":null})"},
        {PortLost{}, R"({"event":"port-lost","port":"COM3","t_ms":1500})"},
        // Told otherwise, or not at all: the log goes to standard error, the
        // end is the result line.
        {LogText{"OK\r\n"}, std::nullopt},
        {PortBack{}, std::nullopt},
        {RateAdopted{9600}, std::nullopt},
        {SerialRead{std::nullopt}, std::nullopt},
        {RunEnded{report}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EventLine("COM3", 1500, c.event), c.line) << c.line.value_or("(none)");
}

// A run's start is stamped with the tick the run began, not the moment it is
// told: the face opens the run's record first, which a busy disk makes late,
// and the pause before the first step counts from that tick.
TEST(EventLine, RunStartedAtTheTickTheRunBegan)
{
    const RunInputs inputs{"5551234567", "5551234567", 9600, {"/dev/ttyUSB0", "COM3"}};
    const RunReport report{};
    EXPECT_EQ(EventTick(RunStarted{inputs, 1000}, 1024), 1000u);
    // Across the clock's wrap too.
    EXPECT_EQ(EventTick(RunStarted{inputs, 0xFFFFFFF0u}, 12), 0xFFFFFFF0u);
    for (const ProvisioningEvent& told : {ProvisioningEvent{StepBegun{"Check Version", 1, 9}},
                                          ProvisioningEvent{WaitBegun{"Check Version", 3000}},
                                          ProvisioningEvent{SignalRead{-73, 20}}, ProvisioningEvent{PortLost{}},
                                          ProvisioningEvent{RunEnded{report}}})
        EXPECT_EQ(EventTick(told, 1024), 1024u);
}

TEST(EventLine, ResultHoldsTheRecordAsJsonPrintsIt)
{
    RunRecord record;
    record.port = "COM3";
    record.device = "/dev/ttyUSB0";
    record.result = RunOutcome::Error;
    record.failedStep = "Unlock Module";
    record.mdn = "5551234567";
    record.steps = {StepTiming{.step = "Unlock Module", .startMs = 2000, .durationMs = 40, .end = StepEnd::Failed,
                               .limitMs = 3000}};
    const json line = json::parse(ResultEventLine("COM3", 42000, record));
    EXPECT_EQ(line["event"], "result");
    EXPECT_EQ(line["port"], "COM3");
    EXPECT_EQ(line["t_ms"], 42000);
    EXPECT_EQ(line["record"], json::parse(record.ToJson()));
    EXPECT_EQ(line.size(), 4u);
}

TEST(EventLine, PortNameThatIsNotUtf8StillGivesALine)
{
    const std::optional<std::string> line = EventLine("/dev/tty\xff", 0, PortLost{});
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["port"], "/dev/tty\xef\xbf\xbd");
}

}  // namespace
