#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/job_thread.h"
#include "provisioning/run_report.h"
#include "records/record_store.h"
#include "records/run_record.h"

// The program's version as records carry it.
extern const char* const kProgramVersion;

// Where a run talks to its modem and what it works from, for its record;
// the front end sets it once a run.
struct RunPlace {
    PortId port;                               // the port as the port map resolved it, carried whole
    std::optional<std::string> worklist;       // the work list (batch file) the run came from
    std::optional<int> entry;                  // its line there, from 1
    std::optional<std::int64_t> claim;         // a station's run: its claim in the claim store
    bool reprovision = false;                  // a station's run the operator forced on a provisioned modem
    // A port on another machine (port.transport): what it told as it settled.
    std::optional<int> roundTripMs;
    std::optional<std::string> serverSignature;
};

// Who runs the station: the host name and the login name of the process's
// user. Empty where the system does not say.
struct Station {
    std::string host;
    std::string user;
};
Station ThisStation();

// A run's record and its log as the run's end leaves them, to be written
// by WriteRecord, on whatever thread may wait for the disk.
struct PendingRecord {
    RunRecord record;
    std::unique_ptr<RunLogFile> logFile;  // none for a job that never ran
    RecordStore store;
};

// Finishes the log (synced, its name into the record) and appends the
// record to runs.jsonl; returns the record. `problem` is set to one line for
// the log when something could not be written, else emptied.
RunRecord WriteRecord(PendingRecord& pending, std::string& problem);

// What a front end keeps of the runs it drives: each run's log as it goes,
// in a file of its own, and one record in runs.jsonl when it ends. It never
// stops or fails a run: whatever could not be written comes back as one
// line for the log.
//
// A face that drives modems posts each run's end (Post, PostWithoutRun):
// the record is written on the recorder's own thread, in the order posted,
// so a slow or full disk never holds up the loop, and its answer comes back
// through Descriptor() and Deliver() on the face's thread.
class RunRecorder {
public:
    // What a posted write tells the face: the record as written (its log's
    // name in it) and one line when something could not be written, else
    // empty.
    using Written = std::function<void(const RunRecord& record, const std::string& problem)>;

    // The station and the clock are this machine's unless given (tests).
    explicit RunRecorder(std::string stateDir, std::optional<Station> station = std::nullopt,
                         std::function<RecordTime()> clock = nullptr);

    // A run begins, with the inputs Start took.
    void Begin(const RunInputs& inputs, const RunPlace& place);
    bool Active() const { return logFile != nullptr; }
    // Text as the log shows it (line ends converted).
    void Log(const std::string& shown);
    // The run has ended: finishes its log, appends its record and returns
    // it. `problem` is set to one line for the log when something could not
    // be written, else emptied.
    RunRecord End(const RunReport& report, std::string& problem);
    // The same end, left to be written: the recorder is free for the next
    // run at once.
    PendingRecord Close(const RunReport& report);
    // A job that ended before its run could start (the port not opened, no
    // modem, stopped while detecting): its record, with no log, appended
    // and returned; `problem` as for End.
    RunRecord EndWithoutRun(const RunReport& report, const RunPlace& where, RecordTime startedAt,
                            std::string& problem);

    // The run has ended: its record as the run leaves it (its log named
    // while nothing of the log has failed so far), written on the
    // recorder's thread; `written` runs on the face's thread at the Deliver
    // after the write, with the record as written.
    RunRecord Post(const RunReport& report, Written written);
    // The same for a job that ended before its run could start.
    RunRecord PostWithoutRun(const RunReport& report, const RunPlace& where, RecordTime startedAt, Written written);
    // Readable while the answers of writes wait to be delivered.
    int Descriptor() const { return writer.Descriptor(); }
    // Runs the answers that wait, oldest first; how many.
    std::size_t Deliver() { return writer.Deliver(); }
    // Writes posted whose answers have not been delivered yet.
    bool Writing() const { return writer.Outstanding() > 0; }
    // Returns once every write posted so far is on the disk (its answer may
    // still wait for Deliver). It waits for the disk: a face's end, or
    // before it reads the records.
    void WaitWritten() { writer.WaitMade(); }
    // WaitWritten, then Deliver: the face's end.
    void Flush();

    const RecordStore& Store() const { return store; }

    // Who does the runs from now on, kept in each record as it is given;
    // empty: no one signed in (no "operator" in the records).
    void SetOperator(std::string name) { operatorName = std::move(name); }
    const std::string& Operator() const { return operatorName; }

private:
    // The station's names.
    void Stamp(RunRecord& record) const;

    RecordStore store;
    Station station;
    std::string operatorName;
    std::function<RecordTime()> clock;
    RunPlace place;
    RecordTime startedAt{};
    std::unique_ptr<RunLogFile> logFile;
    // Last: it makes the writes posted before the rest goes.
    JobThread writer;
};

// A record of what a run's report says, before its log is named: the one
// builder of records, for runs and for jobs that never came to one.
RunRecord RecordOfReport(const RunReport& report, const RunPlace& place, RecordTime startedAt);

// The current time as records keep it.
RecordTime RecordNow();
