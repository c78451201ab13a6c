/*
 * Turns a run's outcome into the program's exit status, and turns a run record into the one
 * readable line printed for it.
 */
#include "cli/result_line.h"

#include "records/history_table.h"

int ExitStatusOf(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Success: return 0;
    case RunOutcome::Error: return 1;
    case RunOutcome::OpenFailed: return 3;
    case RunOutcome::NoModem: return 4;
    // Interrupted, and any value the switch does not list, gives 130.
    case RunOutcome::Interrupted: break;
    }
    return 130;
}

std::string ResultLine(const RunRecord& record, const std::string& detail)
{
    // A port on another machine is named by what is opened.
    std::string line = (record.port == record.device ? record.port : record.port + " " + record.device) + ": " +
                       ToString(record.result);
    if (!detail.empty())
        line += " (" + detail + ")";
    if (record.failedStep)
        line += " at " + *record.failedStep;
    line += ", MDN " + record.mdn;
    if (record.min != record.mdn)
        line += ", MIN " + record.min;
    if (record.detectedRate) {
        line += ", " + std::to_string(*record.detectedRate);
        // A detected 9600 with a desired 115200 gives ", 9600 -> 115200 baud"; an equal or missing
        // desired rate gives ", 9600 baud".
        if (record.desiredRate && *record.desiredRate != *record.detectedRate)
            line += " -> " + std::to_string(*record.desiredRate);
        line += " baud";
    }
    if (record.signalDbm)
        line += ", " + std::to_string(*record.signalDbm) + " dBm";
    if (record.ota)
        line += std::string(", over-air update ") + ToString(*record.ota);
    return line + ", " + FormatDuration(record.durationMs);
}
