/*
 * Builds run records from run reports and writes them, with each run's log, either at once or on a
 * background job thread. Begin keeps the run's place and start time and opens its log file, and
 * Log appends to that file. Close bundles a built record, the log and a copy of the store into a
 * PendingRecord, so the recorder is free for the next run. WriteRecord finishes the log, puts its
 * name in the record and appends the record. Post sends that work to the writer thread, and the
 * answer comes back through Deliver on the caller's thread.
 */
#include "records/run_recorder.h"

#include <climits>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "log/log_text.h"

#ifndef VZ_PROGRAM_VERSION
#define VZ_PROGRAM_VERSION "unknown"
#endif

const char* const kProgramVersion = VZ_PROGRAM_VERSION;

RecordTime RecordNow()
{
    // Cut to milliseconds, the precision records keep, so a start time written and read back
    // compares equal.
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

namespace {

void SetPlace(RunRecord& record, const RunPlace& place)
{
    // An empty name becomes null in the record instead of "".
    auto given = [](const std::string& name) { return name.empty() ? std::nullopt : std::optional(name); };
    record.port = place.port.name;
    record.device = place.port.device;
    record.byId = given(place.port.byId);
    record.byPath = given(place.port.byPath);
    record.adapterSerial = given(place.port.adapterSerial);
    record.worklist = place.worklist;
    record.entry = place.entry;
    record.claim = place.claim;
    record.reprovision = place.reprovision;
    // Written only for a port on another machine.
    if (place.port.transport != "local")
        record.transport = place.port.transport;
    record.roundTripMs = place.roundTripMs;
    record.serverSignature = place.serverSignature;
}

}  // namespace

RunRecord RecordOfReport(const RunReport& report, const RunPlace& place, RecordTime startedAt)
{
    RunRecord record;
    SetPlace(record, place);
    record.result = report.result;
    // An empty step name and rates of zero or below stay null in the record.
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
    record.steps = report.steps;
    record.serial = report.serial;
    return record;
}

Station ThisStation()
{
    Station station;
    char host[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte
    // stays '\0' even when the name is cut.
    if (::gethostname(host, sizeof host - 1) == 0)
        station.host = host;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit, so 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        station.user = found->pw_name;
    else
        station.user = std::to_string(::geteuid());
    return station;
}

RunRecorder::RunRecorder(std::string stateDir, std::optional<Station> who, std::function<RecordTime()> now)
    : store(std::move(stateDir)),
      station(who ? std::move(*who) : ThisStation()),
      clock(now ? std::move(now) : std::function<RecordTime()>(RecordNow))
{
}

void RunRecorder::Begin(const RunInputs& inputs, const RunPlace& where)
{
    place = where;
    startedAt = clock();
    // The log file is opened from the start time and the MDN; Active() is true from here until
    // Close.
    logFile = std::make_unique<RunLogFile>(store, startedAt, inputs.mdn);
}

void RunRecorder::Log(const std::string& shown)
{
    // Before Begin or after Close there is no log file, and the text is dropped.
    if (logFile)
        logFile->Append(shown, clock());
}

void RunRecorder::Stamp(RunRecord& record) const
{
    if (!station.host.empty())
        record.station = station.host;
    if (!station.user.empty())
        record.user = station.user;
    if (!operatorName.empty())
        record.operatorName = operatorName;
}

RunRecord RunRecorder::End(const RunReport& report, std::string& problem)
{
    PendingRecord pending = Close(report);
    return WriteRecord(pending, problem);
}

PendingRecord RunRecorder::Close(const RunReport& report)
{
    // The log file is moved out, so the recorder can Begin the next run while this one is still
    // being written.
    PendingRecord pending{RecordOfReport(report, place, startedAt), std::move(logFile), store};
    Stamp(pending.record);
    return pending;
}

RunRecord WriteRecord(PendingRecord& pending, std::string& problem)
{
    problem.clear();
    RunRecord& record = pending.record;
    std::string logProblem;
    if (pending.logFile) {
        record.logFile = pending.logFile->Finish(logProblem);
        // Reset after Finish, so a second WriteRecord on the same pending record does not finish
        // the log again.
        pending.logFile.reset();
    }
    const RecordWriteResult written = pending.store.Append(record);
    if (!written.Ok())
        problem = written.message;
    if (!logProblem.empty())
        problem += (problem.empty() ? "" : "; ") + ("Run log not written: " + logProblem);
    return record;
}

namespace {

// The write of `pending`, for the writer's thread; its answer for the face's.
JobThread::Job WriteJob(std::shared_ptr<PendingRecord> pending, RunRecorder::Written written)
{
    // mutable because WriteRecord needs a non-const pending record. The job's result is the call
    // that runs later on the face's thread.
    return [pending = std::move(pending), written = std::move(written)]() mutable {
        std::string problem;
        RunRecord record = WriteRecord(*pending, problem);
        return std::function<void()>([record = std::move(record), problem = std::move(problem),
                                      written = std::move(written)] {
            if (written)
                written(record, problem);
        });
    };
}

}  // namespace

RunRecord RunRecorder::Post(const RunReport& report, Written written)
{
    // Held by shared_ptr because std::function needs a copyable callable, and PendingRecord owns a
    // unique_ptr.
    auto pending = std::make_shared<PendingRecord>(Close(report));
    RunRecord record = pending->record;
    if (pending->logFile)
        record.logFile = pending->logFile->Name();
    writer.Post(WriteJob(std::move(pending), std::move(written)));
    return record;
}

RunRecord RunRecorder::PostWithoutRun(const RunReport& report, const RunPlace& where, RecordTime started,
                                      Written written)
{
    RunRecord record = RecordOfReport(report, where, started);
    Stamp(record);
    writer.Post(WriteJob(std::make_shared<PendingRecord>(PendingRecord{record, nullptr, store}), std::move(written)));
    return record;
}

void RunRecorder::Flush()
{
    // WaitMade comes first, so this Deliver runs the answers of every write posted before the
    // call.
    writer.WaitMade();
    writer.Deliver();
}

RunRecord RunRecorder::EndWithoutRun(const RunReport& report, const RunPlace& where, RecordTime started,
                                     std::string& problem)
{
    problem.clear();
    RunRecord record = RecordOfReport(report, where, started);
    Stamp(record);
    if (const RecordWriteResult written = store.Append(record); !written.Ok())
        problem = written.message;
    return record;
}
