// The readable result line and the exit status of each result.

#include <gtest/gtest.h>

#include "cli/result_line.h"

namespace {

// Builds the record every case starts from, with MDN and MIN equal and 41230 ms of run time. Each
// case then changes it. The expected lines show that an equal MIN is left out and that 41230 ms
// prints as "41.2 s".
RunRecord Base()
{
    RunRecord record;
    record.port = "COM3";
    record.device = "/dev/ttyUSB0";
    record.mdn = "5551234567";
    record.min = "5551234567";
    record.durationMs = 41230;
    return record;
}

// One row of the table. `name` names the test and its printout, `change` is applied to a fresh
// `Base()` record, `detail` is passed as `ResultLine`'s second argument, and `line` and `status`
// are the expected text and exit status.
struct LineCase {
    const char* name;
    std::function<void(RunRecord&)> change;
    std::string detail;
    std::string line;
    int status;
};

// Lets gtest print a failing case by its name alone, since a `std::function` member has no
// readable form.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ResultLineOf : public ::testing::TestWithParam<LineCase> {};

// Each case gets its own copy of `Base()`, so no change leaks into the next case.
TEST_P(ResultLineOf, SaysWhatBecameOfTheModem)
{
    RunRecord record = Base();
    GetParam().change(record);
    EXPECT_EQ(ResultLine(record, GetParam().detail), GetParam().line);
    EXPECT_EQ(ExitStatusOf(record.result), GetParam().status);
}

// The last argument names each instance after `LineCase::name`, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cli, ResultLineOf,
    ::testing::Values(
        LineCase{"Success",
                 [](RunRecord& r) {
                     // Detected 9600 and desired 115200 differ, so the line shows both as "9600 ->
                     // 115200 baud". A success maps to status 0.
                     r.result = RunOutcome::Success;
                     r.detectedRate = 9600;
                     r.desiredRate = 115200;
                     r.signalDbm = -73;
                     r.ota = OtaOutcome::Done;
                 },
                 "",
                 "COM3 /dev/ttyUSB0: success, MDN 5551234567, 9600 -> 115200 baud, -73 dBm, "
                 "over-air update done, 41.2 s",
                 0},
        LineCase{"SameRateAndOwnMin",
                 [](RunRecord& r) {
                     // A MIN that differs from the MDN is shown after it. Equal rates collapse to
                     // a single "9600 baud".
                     r.result = RunOutcome::Success;
                     r.min = "5559876543";
                     r.detectedRate = r.desiredRate = 9600;
                     r.signalDbm = -95;
                     r.ota = OtaOutcome::Bypassed;
                 },
                 "",
                 "COM3 /dev/ttyUSB0: success, MDN 5551234567, MIN 5559876543, 9600 baud, -95 dBm, "
                 "over-air update bypassed, 41.2 s",
                 0},
        LineCase{"Error",
                 [](RunRecord& r) {
                     // An error names its failed step as "error at …" and maps to status 1. With
                     // no signal or over-air update set, those parts are absent.
                     r.result = RunOutcome::Error;
                     r.failedStep = "Unlock Module";
                     r.detectedRate = r.desiredRate = 9600;
                 },
                 "", "COM3 /dev/ttyUSB0: error at Unlock Module, MDN 5551234567, 9600 baud, 41.2 s", 1},
        LineCase{"OpenFailed", [](RunRecord& r) { r.result = RunOutcome::OpenFailed; r.durationMs = 0; },
                 "busy (another program holds the port)",
                 "COM3 /dev/ttyUSB0: open-failed (busy (another program holds the port)), MDN 5551234567, 0.0 s",
                 3},
        LineCase{"NoModem", [](RunRecord& r) { r.result = RunOutcome::NoModem; r.durationMs = 7012; },
                 "no modem answered at any rate",
                 "COM3 /dev/ttyUSB0: no-modem (no modem answered at any rate), MDN 5551234567, 7.0 s", 4},
        LineCase{"Interrupted",
                 [](RunRecord& r) {
                     // The failed step is shown as "interrupted at …", and the status is 130. The
                     // expected line also shows that 5985 ms is truncated to 5.9 s rather than
                     // rounded to 6.0. The other cases give open-failed 3 and no-modem 4, with the
                     // detail in parentheses and no baud part.
                     r.result = RunOutcome::Interrupted;
                     r.failedStep = "Wait For Reboot";
                     r.detectedRate = r.desiredRate = 19200;
                     r.durationMs = 5985;  // cut to 5.9 s, as the summary table shows it
                 },
                 "", "COM3 /dev/ttyUSB0: interrupted at Wait For Reboot, MDN 5551234567, 19200 baud, 5.9 s",
                 130}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
