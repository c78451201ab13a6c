#include "records/run_recorder.h"

#include "log/log_text.h"

#ifndef VZ_PROGRAM_VERSION
#define VZ_PROGRAM_VERSION "unknown"
#endif

const char* const kProgramVersion = VZ_PROGRAM_VERSION;

RecordTime RecordNow()
{
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

RunRecord RecordOfReport(const RunReport& report, const RunPlace& place, RecordTime startedAt)
{
    RunRecord record;
    record.port = place.port;
    record.device = place.device;
    record.result = report.result;
    if (!report.failedStep.empty())
        record.failedStep = report.failedStep;
    if (report.portBaudRate > 0)
        record.detectedRate = report.portBaudRate;
    if (report.inputs.desiredRate > 0)
        record.desiredRate = report.inputs.desiredRate;
    record.mdn = report.inputs.mdn;
    record.min = report.inputs.min;
    // As the log shows it: a zero byte or line noise in the modem's answer
    // must not turn the record into something else.
    if (report.version)
        record.version = LogDisplayText(*report.version);
    record.signalDbm = report.signalDbm;
    record.ota = report.ota;
    record.durationMs = report.durationMs;
    record.startedAt = startedAt;
    record.programVersion = kProgramVersion;
    return record;
}

RunRecorder::RunRecorder(std::string stateDir) : store(std::move(stateDir)) {}

void RunRecorder::Begin(const RunInputs& inputs, const RunPlace& where)
{
    place = where;
    startedAt = RecordNow();
    logFile = std::make_unique<RunLogFile>(store, startedAt, inputs.mdn);
}

void RunRecorder::Log(const std::string& shown)
{
    if (logFile)
        logFile->Append(shown);
}

RunRecord RunRecorder::End(const RunReport& report, std::string& problem)
{
    problem.clear();
    RunRecord record = RecordOfReport(report, place, startedAt);
    std::string logProblem;
    if (logFile) {
        record.logFile = logFile->Finish(logProblem);
        logFile.reset();
    }
    const RecordWriteResult written = store.Append(record);
    if (!written.Ok())
        problem = written.message;
    if (!logProblem.empty())
        problem += (problem.empty() ? "" : "; ") + ("Run log not written: " + logProblem);
    return record;
}

RunRecord RunRecorder::EndWithoutRun(const RunReport& report, const RunPlace& where, RecordTime started,
                                     std::string& problem)
{
    problem.clear();
    RunRecord record = RecordOfReport(report, where, started);
    if (const RecordWriteResult written = store.Append(record); !written.Ok())
        problem = written.message;
    return record;
}
