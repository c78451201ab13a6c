/*
 * Checks FormatHistoryTable's text. The output is a header and then one row per record, with
 * columns padded to their widest cell and '-' where a value is missing. Long failed-step names are
 * cut with "..." and tabs shown as '?'. Times appear in UTC or in the zone that TZ sets, and the
 * header says which. The identity columns (station, user, serial) appear only when asked for.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "records/history_table.h"
#include "tests/records/record_fixtures.h"

namespace {

// Stopped lacks the detected rate and signal, so it shows "-/9600" and "-". openFailed is a
// default record 30 hours later, so almost every cell is "-". Durations are cut rather than
// rounded: 181999 ms shows as 181.9 s, and 5120 ms as 5.1 s.
std::vector<RunRecord> TableRecords()
{
    std::vector<RunRecord> records;
    records.push_back(SuccessRecord());

    RunRecord stopped = SuccessRecord();
    stopped.result = RunOutcome::Error;
    stopped.failedStep = "Unlock Module";
    stopped.detectedRate.reset();
    stopped.signalDbm.reset();
    stopped.durationMs = 5120;
    records.push_back(stopped);

    RunRecord openFailed;
    openFailed.port = "COM7";
    openFailed.result = RunOutcome::OpenFailed;
    openFailed.startedAt = SampleTime() + std::chrono::hours(30);
    records.push_back(openFailed);

    RunRecord interrupted = SuccessRecord();
    interrupted.result = RunOutcome::Interrupted;
    interrupted.failedStep = "Datalogger\tSettings and a very long tail";
    interrupted.desiredRate.reset();
    interrupted.signalDbm = -97;
    interrupted.durationMs = 181999;
    records.push_back(interrupted);
    return records;
}

TEST(HistoryTable, AlignedColumnsInUtc)
{
    const std::string expected =
        "STARTED (UTC)        PORT  RESULT       FAILED STEP               MDN         MIN         RATE (FOUND/SET)   SIGNAL  DURATION\n"
        "2026-12-13 03:32:09  COM3  success      -                         5551234567  5551234567       115200/9600  -71 dBm    93.4 s\n"
        "2026-12-13 03:32:09  COM3  error        Unlock Module             5551234567  5551234567            -/9600        -     5.1 s\n"
        "2026-12-14 09:32:09  COM7  open-failed  -                         -           -                          -        -     0.0 s\n"
        "2026-12-13 03:32:09  COM3  interrupted  Datalogger?Settings a...  5551234567  5551234567          115200/-  -97 dBm   181.9 s\n";
    EXPECT_EQ(FormatHistoryTable(TableRecords(), TableTime::Utc), expected);
}

// The history adds who ran each modem where, and the modem's serial.
TEST(HistoryTable, WithIdentities)
{
    // FirstReleaseRecord has no station, user or serial, so those cells show "-".
    std::vector<RunRecord> records = {SuccessRecord(), FirstReleaseRecord()};
    records[1].result = RunOutcome::Error;
    records[1].failedStep = "Unlock Module";
    EXPECT_EQ(FormatHistoryTable(records, TableTime::Utc, TableColumns::WithIdentities),
              "STARTED (UTC)        STATION  USER  PORT  RESULT   FAILED STEP    MDN         MIN         SERIAL           RATE (FOUND/SET)   SIGNAL  DURATION\n"
              "2026-12-13 03:32:09  bench-3  tech  COM3  success  -              5551234567  5551234567  990000862471854       115200/9600  -71 dBm    93.4 s\n"
              "2026-12-13 03:32:09  -        -     COM3  error    Unlock Module  5551234567  5551234567  -                     115200/9600  -71 dBm    93.4 s\n");
}

TEST(HistoryTable, HeaderOnlyWithoutRecords)
{
    // With no rows, each column is only as wide as its header.
    EXPECT_EQ(FormatHistoryTable({}, TableTime::Utc),
              "STARTED (UTC)  PORT  RESULT  FAILED STEP  MDN  MIN  RATE (FOUND/SET)  SIGNAL  DURATION\n");
}

TEST(HistoryTable, LocalTimeSaysSo)
{
    std::string table;
    {
        ScopedEnv tz("TZ", "EST5");  // five hours behind UTC, no tz database needed
        ::tzset();
        // The record starts at 03:32:09 UTC, which is 22:32:09 on the previous day at five hours
        // behind.
        table = FormatHistoryTable({SuccessRecord()}, TableTime::Local);
    }
    ::tzset();
    // Passing 0 to rfind checks that the table starts with the local header.
    EXPECT_EQ(table.rfind("STARTED (LOCAL)", 0), 0u) << table;
    EXPECT_NE(table.find("\n2026-12-12 22:32:09  COM3  success"), std::string::npos) << table;
}

}  // namespace
