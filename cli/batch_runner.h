#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/console.h"
#include "cli/modem_job.h"
#include "platform/poll_loop.h"
#include "cli/port_resolver.h"
#include "link/any_port.h"

class PortMap;

// The modems of one command, all provisioned at the same time: one job and
// one serial port per modem, all in one poll loop. Each result goes to
// standard output as its job ends (a readable line, or the run record as
// JSON), the log to standard error.
class BatchRunner : private JobEvents {
public:
    struct Options {
        bool json = false;     // results as JSON Lines
        bool summary = false;  // a table of all results at the end
        // Standard output gets the runs' events as JSON Lines (event_json.h),
        // the results among them; `t_ms` counts from the clock's tick
        // `eventsStart`.
        bool events = false;
        uint32_t eventsStart = 0;
        // A label after each success whose record is on disk; none: none.
        LabelPrinter* labels = nullptr;
    };

    BatchRunner(Clock& clock, std::string stateDir, Console& console, Options options);
    ~BatchRunner() override;

    // Runs every modem to its end, or until a stop signal ends them all.
    // Returns the exit status: the highest of the modems'.
    int Run(const std::vector<JobOrder>& orders, SignalPipe* stopSignals);

    // The results, one per order and in the same order; final after Run.
    std::vector<RunRecord> Records() const;

private:
    void JobLog(const ModemJob& job, const std::string& shown) override;
    void JobMessage(const ModemJob& job, const std::string& message) override;
    void JobFinished(const ModemJob& job) override;
    void JobEvent(const ModemJob& job, const ProvisioningEvent& event) override;
    uint32_t EventTime();
    std::vector<StatusLine> StatusLines() const;

    Clock& clock;
    std::string stateDir;
    Console& console;
    Options options;
    std::vector<std::unique_ptr<AnyPort>> ports;
    std::vector<std::unique_ptr<ModemJob>> jobs;
};

// What probing every port for a modem found.
struct PortSearch {
    struct Answer {
        PortId port;
        int baudRate = 0;
    };
    struct Refusal {
        PortId port;
        int error = 0;  // as SerialPort::LastError
    };
    std::vector<Answer> answers;   // the ports where a modem answered
    std::vector<Refusal> unopened;  // the ports that would not open
    std::vector<std::string> notes;  // every port: "COM1 /dev/ttyS4: no answer"
    int signal = 0;                // the stop signal that cut the search short
};

// Probes every port of the map at once (one BaudProbe and serial port per
// port, one poll loop) and closes them all again.
PortSearch SearchPorts(PortMap& map, Clock& clock, SignalPipe* stopSignals);
