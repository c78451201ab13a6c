#pragma once

#include <ostream>
#include <string>

#include "records/record_chain.h"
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

// The link of a line appended to a file that holds `text`: the hash of its
// last line as it is (an unended one too), or the chain's start.
inline std::string LinkAfter(const std::string& text)
{
    if (text.empty())
        return std::string(kChainStart);
    const std::string body = text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    const std::size_t newline = body.rfind('\n');
    return Sha256Hex(newline == std::string::npos ? body : body.substr(newline + 1));
}

// A whole successful run: every field has a value.
inline RunRecord SuccessRecord()
{
    RunRecord r;
    r.port = "COM3";
    r.device = "/dev/ttyUSB0";
    r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    r.byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    r.adapterSerial = "A50285BI";
    r.result = RunOutcome::Success;
    r.detectedRate = 115200;
    r.desiredRate = 9600;
    r.mdn = "5551234567";
    r.min = "5551234567";
    r.serial = "990000862471854";
    r.version = "REV 4.2.17 BUILD 0913";
    r.signalDbm = -71;
    r.ota = OtaOutcome::Done;
    r.durationMs = 93412;
    r.startedAt = SampleTime();
    r.station = "bench-3";
    r.user = "tech";
    r.worklist = "/home/tech/van.txt";
    r.entry = 12;
    r.programVersion = "0.1.0";
    r.steps = {
        {"Begin Check Version", 2000, 150, StepEnd::Done},
        {"Unlock Module", 2150, 90, StepEnd::Done},
        {"Wait For Reboot", 2240, 21000, StepEnd::Done},
        {"Over-Air Updates", 23240, 70000, StepEnd::Done},
    };
    r.logFile = "runs/20261213T033209.123Z-5551234567.log";
    return r;
}

// A record as the first release wrote it: none of the later fields.
inline RunRecord FirstReleaseRecord()
{
    RunRecord r = SuccessRecord();
    r.byId.reset();
    r.byPath.reset();
    r.adapterSerial.reset();
    r.serial.reset();
    r.station.reset();
    r.user.reset();
    r.worklist.reset();
    r.entry.reset();
    r.steps.clear();
    return r;
}

// Test failures show a record as its JSON line.
inline void PrintTo(const RunRecord& record, std::ostream* out)
{
    *out << record.ToJson();
}
