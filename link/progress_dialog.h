#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "link/baud_probe.h"
#include "platform/dialog.h"
#include "platform/tick_scheduler.h"

class Clock;
class ModemPort;
class QProgressBar;
class AnyPort;

// A modem's speed as the detection found it.
struct DetectedRate {
    int baudRate = 0;
};

// Finds the speed of the modem on a port: one speed after another, fastest
// first, with a progress bar. Ends with IDOK when a speed answered, IDCANCEL
// when none did, the port would not open, or the user cancelled. The wait
// for each answer is scheduled, so the dialog answers throughout.
class ProgressDialog : public Dialog {
    Q_OBJECT
public:
    // Probes the device through a port of its own (AnyPort) on the system
    // clock; `portName` ("COM3") names it in the title and messages.
    ProgressDialog(std::string device, std::string portName);
    // Probes through `probePort` on `clock`, both owned by the caller.
    ProgressDialog(std::string device, std::string portName, ModemPort& probePort, Clock& clock);
    ~ProgressDialog() override;

    // The speed found; none unless the dialog ended with IDOK.
    std::optional<DetectedRate> Detected() const { return detected; }
    // The probe as it stands (the speed being tried, what is left to try).
    const BaudProbe& Probe() const { return probe; }

protected:
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnKickIdle() override;
    void OnCancel() override;

private:
    ProgressDialog(std::string device, std::string portName, ModemPort* port, Clock& clock);
    void ProbeStep();
    void StopProbing();
    QString OpenFailureText(const DetectionEnd& end) const;

    std::unique_ptr<AnyPort> ownPort;
    ModemPort& probePort;
    BaudProbe probe;
    TickScheduler scheduler;
    QProgressBar* progressBar;
    std::string portName;
    bool probing = false;
    std::optional<DetectedRate> detected;
};
