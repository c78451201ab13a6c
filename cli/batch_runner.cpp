/*
 * Runs a batch of modem jobs side by side in one PollLoop, and separately probes every mapped port
 * for a modem. BatchRunner builds one AnyPort and one ModemJob per order, hands itself to each job
 * as its JobEvents sink, and routes the jobs' log, messages, events and results to the Console.
 * While the loop runs, the console's status block is redrawn on a timer from the unfinished jobs.
 * SearchPorts puts each port in a ProbeDriver, runs them all in one loop, then gathers each
 * driver's note, rate and open error into a PortSearch.
 */
#include "cli/batch_runner.h"

#include <algorithm>

#include "station/event_json.h"
#include "cli/result_line.h"
#include "cli/say.h"
#include "cli/summary_table.h"
#include "link/baud_probe.h"
#include "link/port_diagnosis.h"
#include "link/port_map.h"

BatchRunner::BatchRunner(Clock& clock, std::string stateDir, Console& console, Options options)
    : clock(clock), stateDir(std::move(stateDir)), console(console), options(options)
{
}

BatchRunner::~BatchRunner() = default;

int BatchRunner::Run(const std::vector<JobOrder>& orders, SignalPipe* stopSignals)
{
    PollLoop loop(clock, stopSignals);
    // JobEvents is a private base, so the conversion to it can only be made here inside the class;
    // every job reports to this runner through it.
    JobEvents& events = *this;
    for (const JobOrder& order : orders) {
        // Ports and jobs are held by unique_ptr, so the references a job keeps to its port, and
        // the loop keeps to its job, stay valid as the vectors grow.
        ports.push_back(std::make_unique<AnyPort>(clock));
        jobs.push_back(std::make_unique<ModemJob>(order, *ports.back(), clock, stateDir, events));
        jobs.back()->PrintLabels(options.labels);
        loop.Add(*jobs.back());
    }
    if (console.Progress()) {
        // The status source lists only the jobs not yet finished, so the block shrinks as modems
        // end.
        console.SetStatusSource([this] { return StatusLines(); });
        console.Redraw();
        loop.SetPeriodic(kProgressPeriodMs, [this] { console.Redraw(); });
    }
    loop.Run();
    // Erases the block and drops the source, which captures `this`, before the summary is printed
    // below.
    console.ClearStatus();

    int status = 0;
    // The worst job decides: statuses 0, 2 and 1 give 2.
    for (const auto& job : jobs)
        status = std::max(status, job->ExitStatus());
    if (options.summary) {
        std::string table = FormatSummaryTable(Records());
        // Out and Err add a newline of their own, so a trailing one would leave a blank line.
        if (!table.empty() && table.back() == '\n')
            table.pop_back();
        // Standard output stays JSON Lines.
        if (options.json || options.events)
            console.Err(table);
        else
            console.Out(table);
    }
    return status;
}

std::vector<RunRecord> BatchRunner::Records() const
{
    std::vector<RunRecord> records;
    for (const auto& job : jobs)
        records.push_back(job->Record());
    return records;
}

std::vector<StatusLine> BatchRunner::StatusLines() const
{
    std::vector<StatusLine> lines;
    for (const auto& job : jobs) {
        if (!job->Finished())
            lines.push_back(job->Status());
    }
    return lines;
}

void BatchRunner::JobLog(const ModemJob& job, const std::string& shown)
{
    console.Log(job.Order().port.name, shown);
}

void BatchRunner::JobMessage(const ModemJob& job, const std::string& message)
{
    console.EndLog(job.Order().port.name);
    console.Err("vavavediza-cli: " + message);
}

void BatchRunner::JobFinished(const ModemJob& job)
{
    console.EndLog(job.Order().port.name);
    if (options.events)
        console.Out(ResultEventLine(job.Order().port.name, EventTime(), job.Record()));
    else
        console.Out(options.json ? job.Record().ToJson() : ResultLine(job.Record(), job.Detail()));
}

void BatchRunner::JobEvent(const ModemJob& job, const ProvisioningEvent& event)
{
    if (!options.events)
        return;
    // The event's own tick, counted from `eventsStart`, so `t_ms` is the same scale for all jobs.
    const uint32_t tMs = TicksSince(EventTick(event, clock.GetTickCount()), options.eventsStart);
    if (const std::optional<std::string> line = EventLine(job.Order().port.name, tMs, event))
        console.Out(*line);
}

uint32_t BatchRunner::EventTime()
{
    return TicksSince(clock.GetTickCount(), options.eventsStart);
}

namespace {

// One port tried at every rate, for the search.
class ProbeDriver : public LoopDriver {
public:
    // Members are built in declaration order: `where` first, then `port`, then `probe`. The probe
    // is therefore given the member `where`, which already holds the value, and not the parameter
    // it was moved from.
    ProbeDriver(Clock& clock, PortId where) : where(std::move(where)), probe(port, clock, this->where.device) {}

    NextTick Step() override
    {
        // No end yet means the probe is still working; it says when it wants the next step.
        const std::optional<DetectionEnd> end = probe.Advance();
        if (!end)
            return probe.Wanted();
        if (end->kind == DetectionEnd::Kind::Detected)
            baudRate = end->rate;
        if (end->kind == DetectionEnd::Kind::OpenFailed)
            openError = end->error;
        // A modem that never answered gets the note "no answer"; any other end is described by the
        // probe itself.
        End(end->kind == DetectionEnd::Kind::NoModem ? "no answer" : end->Describe());
        return NextTick::AtTimer();
    }
    // -1 while the port is closed, so the loop has no descriptor to watch for it.
    int Descriptor() const override { return port.IsOpen() ? port.Descriptor() : -1; }
    bool Finished() const override { return finished; }
    void Interrupt() override { End("not finished"); }

    PortId where;
    int baudRate = 0;
    int openError = 0;
    std::string note;

private:
    void End(const std::string& what)
    {
        // The probe is abandoned before its port is closed under it.
        probe.Abandon();
        port.Close();
        note = where.name + " " + where.device + ": " + what;
        finished = true;
    }

    SerialPort port;
    BaudProbe probe;
    bool finished = false;
};

}  // namespace

PortSearch SearchPorts(PortMap& map, Clock& clock, SignalPipe* stopSignals)
{
    std::vector<std::unique_ptr<ProbeDriver>> probes;
    PollLoop loop(clock, stopSignals);
    for (const PortEntry& entry : map.List()) {
        probes.push_back(std::make_unique<ProbeDriver>(clock, PortId{entry.devicePath, entry.name}));
        loop.Add(*probes.back());
    }
    PortSearch search;
    search.signal = loop.Run();
    // A note comes from every probe, in the map's order; only a rate above zero counts as an
    // answer, and only a nonzero error as a port that would not open.
    for (const auto& probe : probes) {
        search.notes.push_back(probe->note);
        if (probe->baudRate > 0)
            search.answers.push_back({probe->where, probe->baudRate});
        if (probe->openError != 0)
            search.unopened.push_back({probe->where, probe->openError});
    }
    return search;
}
