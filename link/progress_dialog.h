#pragma once

#include <memory>

#include <QString>

#include "link/baud_probe.h"
#include "platform/dialog.h"

class Clock;
class ModemPort;
class QProgressBar;
class SerialPort;

// Finds the speed of the modem on COMn: one probe step per idle tick, fastest
// speed first, with a progress bar. Ends with IDOK when a speed answered,
// IDCANCEL when none did, the port would not open, or the user cancelled.
class PortMap;

class ProgressDialog : public Dialog {
    Q_OBJECT
public:
    // Probes through a SerialPort of its own (on `portMap`, by default the
    // process-wide one) on the system clock.
    explicit ProgressDialog(int portNumber, PortMap* portMap = nullptr);
    // Probes through `probePort` on `clock`, both owned by the caller.
    ProgressDialog(int portNumber, ModemPort& probePort, Clock& clock);
    ~ProgressDialog() override;

    // The speed of the latest step; the modem's speed after IDOK.
    int detectedBaudRate = 0;
    // Index in ProbeRates of the next speed to try, so the detected speed
    // sits at rateIndex + 1; -1 when all were tried.
    int rateIndex = 8;

protected:
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnKickIdle() override;
    void OnCancel() override;
    // Shows a failure in a message box with an OK button only.
    virtual void ShowMessage(const QString& text);

private:
    ProgressDialog(int portNumber, ModemPort* port, PortMap* portMap, Clock& clock);
    void ProbeStep();
    void StopProbing();
    QString OpenFailureText() const;

    std::unique_ptr<SerialPort> ownPort;
    ModemPort& probePort;
    BaudProbe probe;
    QProgressBar* progressBar;
    int portNumber;
    bool probing = false;
};
