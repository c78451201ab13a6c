#include "link/progress_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "link/port_diagnosis.h"
#include "link/serial_port.h"
#include "platform/clock.h"

namespace {

// Timer 1 keeps the probe going when no other event brings an idle moment.
const int kKickTimer = 1;
const int kKickPeriodMs = 2000;

}  // namespace

ProgressDialog::ProgressDialog(int portNumber, PortMap* portMap)
    : ProgressDialog(portNumber, nullptr, portMap, SystemClock::Instance())
{
}

ProgressDialog::ProgressDialog(int portNumber, ModemPort& probePort, Clock& clock)
    : ProgressDialog(portNumber, &probePort, nullptr, clock)
{
}

ProgressDialog::ProgressDialog(int portNumber, ModemPort* port, PortMap* portMap, Clock& clock)
    : Dialog(nullptr),
      ownPort(port ? nullptr : std::make_unique<SerialPort>(portMap)),
      probePort(port ? *port : *ownPort),
      probe(probePort, clock, portNumber),
      scheduler(this),
      portNumber(portNumber)
{
    const DialogUnits du(font());
    setFixedSize(du.X(187), du.Y(70));

    auto* label = new QLabel(QStringLiteral("Auto Detecting Baud Rate ..."), this);
    label->setGeometry(du.Rect(7, 7, 172, 8));

    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setGeometry(du.Rect(7, 25, 172, 14));
    progressBar->setTextVisible(false);
    progressBar->setAccessibleName(label->text());
    progressBar->setRange(0, 100);
    progressBar->setValue(0);

    auto* cancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setGeometry(du.Rect(129, 50, 50, 14));
    connect(cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

ProgressDialog::~ProgressDialog()
{
    scheduler.Clear();
    probe.Abandon();
    if (probePort.IsOpen())
        probePort.Close();
}

bool ProgressDialog::OnInitDialog()
{
    Dialog::OnInitDialog();
    setWindowTitle(QStringLiteral("Vavavediza - COM") + QString::number(portNumber));
    probing = true;
    SetTimer(kKickTimer, kKickPeriodMs);
    return true;
}

void ProgressDialog::OnTimer(int)
{
    if (!probing)
        return;
    PostKickIdle();
    SetTimer(kKickTimer, kKickPeriodMs);
}

void ProgressDialog::OnKickIdle()
{
    if (probing)
        ProbeStep();
}

void ProgressDialog::OnCancel()
{
    StopProbing();
    Dialog::OnCancel();
}

void ProgressDialog::StopProbing()
{
    probing = false;
    KillTimer(kKickTimer);
    scheduler.Clear();
    probe.Abandon();
}

void ProgressDialog::ProbeStep()
{
    const ProbeResult result = probe.Step([this](int position) {
        progressBar->setRange(0, 100);
        progressBar->setValue(position);
    });

    switch (result) {
    case ProbeResult::Waiting:
        scheduler.Honour(probe.Wanted(), probePort.Descriptor());
        return;
    case ProbeResult::NextRate:
        // The next speed follows at once rather than at the next kick.
        scheduler.Honour(NextTick::Now(), -1);
        return;
    case ProbeResult::Detected:
        detected = DetectedRate{probe.detectedBaudRate};
        StopProbing();
        EndDialog(IDOK);
        return;
    case ProbeResult::AllTried:
        StopProbing();
        ShowMessage(QStringLiteral("\nNo modem detected on COM") + QString::number(portNumber) +
                    QStringLiteral("."));
        EndDialog(IDCANCEL);
        return;
    case ProbeResult::OpenFailed:
        StopProbing();
        ShowMessage(OpenFailureText());
        EndDialog(IDCANCEL);
        return;
    }
}

QString ProgressDialog::OpenFailureText() const
{
    QString text = QStringLiteral("\nPort ") + QString::number(portNumber) +
                   QStringLiteral(" failed to open.");
    // Absent, busy or forbidden call for different fixes; say which.
    if (const int error = probePort.LastError())
        text += QStringLiteral("\n") + QString::fromStdString(DiagnoseOpenFailure(probePort.DevicePath(), error));
    return text;
}
