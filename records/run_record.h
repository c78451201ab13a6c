#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/run_report.h"

// "success", "error", "open-failed", "no-modem", "interrupted".
const char* ToString(RunOutcome outcome);
std::optional<RunOutcome> RunOutcomeFromString(std::string_view text);
// "done", "bypassed".
const char* ToString(OtaOutcome outcome);
std::optional<OtaOutcome> OtaOutcomeFromString(std::string_view text);
// "done", "failed", "timed-out", "port-lost", "stopped".
const char* ToString(StepEnd end);
std::optional<StepEnd> StepEndFromString(std::string_view text);

using RecordTime = std::chrono::sys_time<std::chrono::milliseconds>;

// "2026-12-13T03:32:09.123Z".
std::string FormatUtcTimestamp(RecordTime time);
// Reads what FormatUtcTimestamp writes; the fraction may have 0 to 9 digits
// (cut to milliseconds). Anything else, or an impossible date, gives nullopt.
std::optional<RecordTime> ParseUtcTimestamp(std::string_view text);

// The result of one run, as kept in runs.jsonl: one JSON object a line.
// Fields added after the first release are optional, so older lines still
// read.
struct RunRecord {
    std::string port;                       // "COM3"
    std::string device;                     // "/dev/ttyUSB0"
    std::optional<std::string> byId;        // "/dev/serial/by-id/usb-FTDI_..."
    std::optional<std::string> byPath;      // "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"
    std::optional<std::string> adapterSerial;  // the USB adapter's serial number, "A50285BI"
    RunOutcome result = RunOutcome::Error;
    std::optional<std::string> failedStep;  // the step's heading, "Unlock Module"
    std::optional<int> detectedRate;
    std::optional<int> desiredRate;
    std::string mdn;
    std::string min;
    std::optional<std::string> serial;      // the modem's own identity, where it was read
    std::optional<std::string> version;     // the modem's reply line to the version check
    std::optional<int> signalDbm;
    std::optional<OtaOutcome> ota;
    std::int64_t durationMs = 0;
    RecordTime startedAt{};
    std::optional<std::string> station;     // the host name
    std::optional<std::string> user;        // the login name
    std::optional<std::string> worklist;    // the work list (batch file) the run came from
    std::optional<int> entry;               // its line in that list, from 1
    std::string programVersion;
    std::vector<StepTiming> steps;          // the steps begun, in order
    // The run's log, relative to the state folder
    // ("runs/20261213T033209.123Z-5551234567.log"); set by RunRecorder::End.
    std::optional<std::string> logFile;
    // A station's run: its claim in the claim store, the run's id there
    // ("run 17" in what the station says of a modem already provisioned).
    std::optional<std::int64_t> claim;
    // The operator forced this run on a modem that had passed on its list.
    bool reprovision = false;
    // The person who did the run, as signed in or given by --operator; kept
    // byte for byte.
    std::optional<std::string> operatorName;
    // A port on another machine: "rfc2217" or "socket" (none: a local
    // port), the round trip measured as it settled, and the server's name
    // for itself where it gave one. Written only for such a port.
    std::optional<std::string> transport;
    std::optional<int> roundTripMs;
    std::optional<std::string> serverSignature;

    // One line, no line end, keys in the order above. The chain's "prev"
    // belongs to the line in runs.jsonl, not to the record: the store adds
    // it (records/record_chain.h) and FromJson passes over it. Bytes that are not
    // UTF-8 come out as U+FFFD. Never throws.
    std::string ToJson() const;
    // nullopt for anything that is not one whole record: bad JSON, a missing
    // or mistyped field, an unknown result. Nullable fields may be absent.
    // Unknown keys are ignored. Never throws.
    static std::optional<RunRecord> FromJson(std::string_view line);

    bool operator==(const RunRecord&) const = default;
};
