/*
 * Runs a baud-rate probe behind a fixed-size dialog with a progress bar and a Cancel button.
 * OnInitDialog sets `probing` and starts a 2-second timer, and each tick posts an idle kick. Each
 * idle kick advances the probe one step and moves the bar. Between steps the scheduler is set from
 * what the probe wants and from the port's descriptor. When the probe ends, StopProbing clears the
 * timer, the scheduler and the probe; the dialog then closes with IDOK and the detected rate, or
 * shows a message and closes with IDCANCEL.
 */
#include "link/progress_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "link/port_map.h"
#include "link/any_port.h"
#include "platform/clock.h"
#include "platform/frame_pacer.h"

namespace {

// Timer 1 keeps the probe going when no other event brings an idle moment.
const int kKickTimer = 1;
const int kKickPeriodMs = 2000;

}  // namespace

ProgressDialog::ProgressDialog(std::string device, std::string portName)
    : ProgressDialog(std::move(device), std::move(portName), nullptr, SystemClock::Instance())
{
}

ProgressDialog::ProgressDialog(std::string device, std::string portName, ModemPort& probePort, Clock& clock)
    : ProgressDialog(std::move(device), std::move(portName), &probePort, clock)
{
}

// ownPort is made only when no port is passed, and probePort then binds to it, so ownPort must
// stay declared before probePort for this initialisation order to work.
ProgressDialog::ProgressDialog(std::string device, std::string portName, ModemPort* port, Clock& clock)
    : Dialog(nullptr),
      ownPort(port ? nullptr : std::make_unique<AnyPort>()),
      probePort(port ? *port : *ownPort),
      probe(probePort, clock, std::move(device)),
      scheduler(this),
      portName(std::move(portName))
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

// The scheduler and probe are stopped before the port closes, and the port is closed whether the
// dialog owns it or borrowed it.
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
    setWindowTitle(QStringLiteral("Vavavediza - ") + QString::fromStdString(portName));
    probing = true;
    SetTimer(kKickTimer, kKickPeriodMs);
    return true;
}

void ProgressDialog::OnTimer(int)
{
    if (!probing)
        return;
    // The tick only posts an idle kick; the probe step itself runs in OnKickIdle.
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
    const std::optional<DetectionEnd> end = probe.Advance([this](int position) {
        progressBar->setRange(0, 100);
        SetBarValue(*progressBar, position);
    });
    if (!end) {
        // Not finished yet: the next step is scheduled from what the probe wants and from the
        // port's descriptor.
        scheduler.Honour(probe.Wanted(), probePort.Descriptor());
        return;
    }
    // Probing stops before any message or EndDialog, so no timer tick or scheduled step advances
    // the finished probe.
    StopProbing();
    switch (end->kind) {
    case DetectionEnd::Kind::Detected:
        detected = DetectedRate{end->rate};
        EndDialog(IDOK);
        return;
    case DetectionEnd::Kind::NoModem:
        ShowMessage(QStringLiteral("\nNo modem detected on ") + QString::fromStdString(portName) +
                    QStringLiteral("."));
        break;
    case DetectionEnd::Kind::OpenFailed:
        ShowMessage(OpenFailureText(*end));
        break;
    }
    EndDialog(IDCANCEL);
}

QString ProgressDialog::OpenFailureText(const DetectionEnd& end) const
{
    // "Port 3" for COM3, as ever; a port by another name by that name.
    const int number = ComNumber(portName);
    // "COM3" gives "Port 3 failed to open."; "/dev/ttyUSB0" has ComNumber 0 and so appears by its
    // name.
    QString text = QStringLiteral("\nPort ") +
                   (number > 0 ? QString::number(number) : QString::fromStdString(portName)) +
                   QStringLiteral(" failed to open.");
    // Absent, busy or forbidden call for different fixes; say which.
    if (end.error != 0)
        text += QStringLiteral("\n") + QString::fromStdString(end.Describe());
    return text;
}
