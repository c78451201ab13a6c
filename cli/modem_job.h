#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/poll_loop.h"
#include "log/status_line.h"
#include "link/baud_probe.h"
#include "link/modem_port.h"
#include "provisioning/provisioning.h"
#include "provisioning/run_progress.h"
#include "records/run_recorder.h"

class LabelPrinter;
struct LabelOutcome;

class ModemJob;

// What a job tells whoever runs it.
class JobEvents {
public:
    virtual ~JobEvents() = default;
    // Log text as the window shows it (line ends converted), in order.
    virtual void JobLog(const ModemJob& job, const std::string& shown) = 0;
    // A message beside the log, beginning with the job's port: a port that
    // would not open, a record that could not be written.
    virtual void JobMessage(const ModemJob& job, const std::string& message) = 0;
    // The job's record is final and its port closed.
    virtual void JobFinished(const ModemJob& job) = 0;
    // Each of the run's events but its log text, as the machine tells it.
    virtual void JobEvent(const ModemJob&, const ProvisioningEvent&) {}
};

struct JobOrder {
    PortId port;
    std::string mdn;
    std::string min;
    std::optional<int> rate;  // the datalogger's rate; none: the rate found
    std::optional<int> baud;  // open at this rate without detection
    std::string worklist{};   // the batch file it came from; empty: none
    int entry = 0;            // its line there
    std::string operatorName{};  // who does the run (--operator); empty: not said
};

// One modem, start to end, as the window does it with its detection dialog
// and its Start button: the baud probe finds the modem's rate, then the
// provisioning machine runs from the version check to the datalogger
// settings. Every run is recorded; so is a result without a run (port not
// opened, no modem, stopped while detecting). Never waits: the loop steps
// it as it asks.
class ModemJob : public LoopDriver, private ProvisioningEvents {
public:
    ModemJob(JobOrder order, ModemPort& port, Clock& clock, std::string stateDir, JobEvents& events);
    ~ModemJob() override;
    ModemJob(const ModemJob&) = delete;
    ModemJob& operator=(const ModemJob&) = delete;

    // LoopDriver
    NextTick Step() override;
    int Descriptor() const override;
    bool Finished() const override { return phase == Phase::Done; }
    void Interrupt() override;

    // Each success whose record is on disk gets a label from `printer`
    // (shared by the jobs of a batch); none: no labels.
    void PrintLabels(LabelPrinter* printer) { labels = printer; }

    const JobOrder& Order() const { return order; }
    // "label printed" or "label not printed: <reason>" once the label's
    // print has ended; empty without one.
    const std::string& LabelText() const { return labelText; }
    // Final once Finished(); the run's end knows all but its log's name.
    const RunRecord& Record() const { return record; }
    int ExitStatus() const;
    // More about a result without a run: why the port did not open, or
    // that no rate was answered. Empty otherwise.
    const std::string& Detail() const { return detail; }
    // The progress line: port, what is going on, time so far and, in the
    // long waits, the time left of their limit.
    StatusLine Status();

private:
    // Connecting: a port on another machine is open and not yet settled at
    // the run's rate. Recording: the run is over and its port closed; the
    // record is being written on the recorder's thread. Labelling: the
    // record is on disk, the label is being printed on the printer's thread.
    enum class Phase { Pending, Detecting, Connecting, Running, Recording, Labelling, Done };

    NextTick Detect();
    NextTick OpenAndRun(int baudRate);
    NextTick AwaitSettled();
    NextTick Run();
    void EndWithoutRun(RunOutcome outcome, const std::string& why);
    // The record is posted: the port closed, its write awaited.
    void Record(const RunRecord& known);
    // The record's write answered.
    void Written(const RunRecord& written, const std::string& problem);
    // The label's print ended: its outcome told, the job finished.
    void Labelled(const LabelOutcome& outcome);
    void Finish();
    uint32_t ElapsedMs();

    // ProvisioningEvents: the log, the record, where the run is.
    void OnEvent(const ProvisioningEvent& event) override;

    JobOrder order;
    ModemPort& port;
    Clock& clock;
    JobEvents& events;

    ProvisioningMachine machine;
    RunRecorder recorder;
    std::optional<BaudProbe> probe;

    Phase phase = Phase::Pending;
    uint32_t startTick = 0;
    RecordTime startedAt{};
    int detectedRate = 0;
    int runRate = 0;
    // What a port on another machine told as it settled for the run.
    std::optional<RemoteFacts> remote;
    bool runEnded = false;
    // Where the run stands: the step and how long its wait has gone.
    RunProgress progress;
    RunRecord record;
    std::string detail;
    LabelPrinter* labels = nullptr;
    std::string labelText;
};
