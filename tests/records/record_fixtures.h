#pragma once

#include <ostream>
#include <string>

#include "records/run_record.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

// 2026-12-13T03:32:09.123Z
inline RecordTime SampleTime()
{
    using namespace std::chrono;
    return sys_days(year(2026) / December / 13) + hours(3) + minutes(32) + seconds(9) +
           milliseconds(123);
}

// A whole successful run: every field has a value.
inline RunRecord SuccessRecord()
{
    RunRecord r;
    r.port = "COM3";
    r.device = "/dev/ttyUSB0";
    r.result = RunOutcome::Success;
    r.detectedRate = 115200;
    r.desiredRate = 9600;
    r.mdn = "5551234567";
    r.min = "5551234567";
    r.version = "REV 4.2.17 BUILD 0913";
    r.signalDbm = -71;
    r.ota = OtaOutcome::Done;
    r.durationMs = 93412;
    r.startedAt = SampleTime();
    r.programVersion = "0.1.0";
    r.logFile = "runs/20261213T033209.123Z-5551234567.log";
    return r;
}

// Test failures show a record as its JSON line.
inline void PrintTo(const RunRecord& record, std::ostream* out)
{
    *out << record.ToJson();
}
