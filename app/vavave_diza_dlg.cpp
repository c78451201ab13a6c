#include "app/vavave_diza_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHideEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QToolButton>
#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include "app/history_window.h"
#include "app/operator_dialog.h"
#include "app/station_window.h"
#include "link/com_port_select_dialog.h"
#include "link/net_port.h"
#include "link/port_map.h"
#include "records/labels/label_service.h"
#include "link/port_diagnosis.h"
#include "link/rates.h"
#include "platform/clock.h"
#include "platform/overload.h"
#include "platform/frame_pacer.h"
#include "provisioning/signal_strength.h"
#include "resources/resources.h"

Cvavave_dizaDlg::Cvavave_dizaDlg(PortMap* portMap, Clock* clock, QWidget* parent)
    : Dialog(parent),
      appIcon(AppIcon()),
      machine(serialPort, clock ? *clock : SystemClock::Instance(), *this),
      recorder(StateDir()),
      portMap(portMap ? *portMap : PortMap::Instance()),
      clock(clock ? *clock : SystemClock::Instance()),
      scheduler(this)
{
    BuildFace();
    progressTimer.setInterval(1000);
    connect(&progressTimer, &QTimer::timeout, this, [this] { ShowProgress(); });
    connect(&recordWritten, &QSocketNotifier::activated, this, [this] { recorder.Deliver(); });
    UseLabel(LabelSettings::Load());
}

Cvavave_dizaDlg::~Cvavave_dizaDlg()
{
    // Before the port's descriptor closes with the member.
    scheduler.Clear();
}

void Cvavave_dizaDlg::BuildFace()
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    // The four inputs in template order, the tab order: each label names its
    // control, also for a screen reader. Rectangles in dialog units; every
    // control sits at x 126, 51 wide and 14 high.
    struct Input {
        const char* name;
        int labelX, labelY, labelWidth;
        int controlY;
    };
    static constexpr Input kInputs[] = {
        {"Auto Detected Baud Rate", 41, 17, 83, 14},
        {"Desired Datalogger Baud Rate", 24, 37, 98, 35},
        {"Mobile Directory Number (MDN)", 23, 57, 101, 54},
        {"Mobile Identification Number (MIN)", 12, 78, 112, 75},
    };

    DialogUnits du(font());
    // The layout widens as a whole until each label fits its width, so
    // nothing overlaps the frame around the inputs.
    for (const Input& input : kInputs)
        du.FitText(QString::fromLatin1(input.name), input.labelWidth);
    // The run's status, result and bar take the rows under the buttons.
    setFixedSize(du.X(230), du.Y(172));

    // The template's rectangles fit its own font; with a wider one a label
    // grows away from the control it names instead of clipping its text.
    const QFontMetrics metrics(font());
    auto label = [&](const char* text, QRect rect, Qt::Alignment align = Qt::AlignLeft) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        const int needed = metrics.horizontalAdvance(l->text()) + 2;
        if (rect.width() < needed) {
            if (align & Qt::AlignRight)
                rect.setLeft(rect.right() + 1 - needed);
            else
                rect.setWidth(needed);
        }
        l->setGeometry(rect);
        l->setAlignment(align | Qt::AlignVCenter);
        return l;
    };
    auto digitsOnly = [this](QLineEdit* edit) {
        // Also refuses a paste or drop with anything but digits: a CR or ';'
        // would otherwise end up inside an AT command.
        // A paste that is too long is refused whole rather than cut.
        const QString digits = QStringLiteral("[0-9]{0,%1}").arg(kLongestNumber);
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(digits), edit));
    };

    auto* inputsFrame = new QGroupBox(this);
    inputsFrame->setGeometry(du.Rect(7, 3, 216, 106));
    detectedBaudEdit = new QLineEdit(this);
    detectedBaudEdit->setReadOnly(true);
    baudCombo = new QComboBox(this);
    // The probe's rates in its order: a position here is an index there.
    for (const int rate : ProbeRates)
        baudCombo->addItem(QString::number(rate));
    baudCombo->setCurrentIndex(-1);
    mdnEdit = new QLineEdit(this);
    digitsOnly(mdnEdit);
    minEdit = new QLineEdit(this);
    digitsOnly(minEdit);
    QWidget* const inputControls[] = {detectedBaudEdit, baudCombo, mdnEdit, minEdit};
    for (std::size_t i = 0; i < std::size(kInputs); ++i) {
        const Input& input = kInputs[i];
        QLabel* name = label(input.name, du.Rect(input.labelX, input.labelY, input.labelWidth, 8), Qt::AlignRight);
        inputControls[i]->setGeometry(du.Rect(126, input.controlY, 51, 14));
        inputControls[i]->setAccessibleName(name->text());
        // A screen reader names a drop-down list after its buddy label.
        name->setBuddy(inputControls[i]);
    }
    startButton = new QPushButton(QStringLiteral("Start"), this);
    startButton->setGeometry(du.Rect(60, 117, 50, 16));
    startButton->setAutoDefault(false);
    startButton->setDefault(true);
    exitButton = new QPushButton(QStringLiteral("Exit"), this);
    exitButton->setGeometry(du.Rect(114, 117, 50, 16));
    exitButton->setAutoDefault(false);  // Enter stays with Start
    showLogButton = new QToolButton(this);
    showLogButton->setGeometry(du.Rect(222, 40, 7, 24));
    showLogButton->setFocusPolicy(Qt::NoFocus);
    showLogButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    showLogButton->setIconSize(QSize(showLogButton->width(), showLogButton->width()));
    showLogButton->setAccessibleName(QStringLiteral("Show Log"));
    showLogButton->setToolTip(QStringLiteral("Show Log"));
    signalMeter = new QProgressBar(this);
    signalMeter->setGeometry(du.Rect(187, 22, 8, 62));
    signalMeter->setOrientation(Qt::Vertical);
    signalMeter->setTextVisible(false);
    signalMeter->setValue(0);
    signalMeter->setAccessibleName(QStringLiteral("Signal"));
    signalMeter->setAccessibleDescription(QStringLiteral("Signal strength from -113 dBm (empty) to -51 dBm (full)"));
    auto* signalFrame = new QGroupBox(QStringLiteral("Signal"), this);
    signalFrame->setGeometry(du.Rect(182, 10, 35, 94));
    label("-113", du.Rect(197, 76, 16, 8));
    label("-51", du.Rect(197, 22, 12, 8));
    label("dbm", du.Rect(198, 49, 14, 8));
    signalValueLabel = label("-113", du.Rect(190, 88, 17, 8), Qt::AlignHCenter);
    // Its name stays the value it shows; the description says what it is.
    signalValueLabel->setAccessibleDescription(QStringLiteral("Signal strength in dBm"));
    auto* valueFrame = new QGroupBox(this);
    valueFrame->setGeometry(du.Rect(186, 83, 26, 16));
    // Two lines each: the over-air update's warning and a result that
    // names a port or a modem's reply are longer than the dialog is wide.
    runStatusLabel = new QLabel(this);
    runStatusLabel->setGeometry(du.Rect(7, 138, 216, 18));
    runStatusLabel->setWordWrap(true);
    runStatusLabel->setTextFormat(Qt::PlainText);
    runStatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    runStatusLabel->setAccessibleDescription(QStringLiteral("The run's step and the time in its wait"));
    resultBanner = new ResultBanner(this);
    resultBanner->setGeometry(du.Rect(7, 138, 216, 18));
    resultBanner->SetIconSide(std::min(du.X(12), du.Y(12)), du.X(3));
    resultIcon = resultBanner->icon;
    resultText = resultBanner->text;
    resultBanner->hide();
    runBar = new QProgressBar(this);
    runBar->setGeometry(du.Rect(7, 158, 216, 8));
    runBar->setRange(0, 1000);
    runBar->setValue(0);
    runBar->setTextVisible(false);
    runBar->setAccessibleName(QStringLiteral("Run progress"));

    // Frames are drawn beneath the controls they surround.
    valueFrame->lower();
    signalFrame->lower();
    inputsFrame->lower();

    setTabOrder(detectedBaudEdit, baudCombo);
    setTabOrder(baudCombo, mdnEdit);
    setTabOrder(mdnEdit, minEdit);
    setTabOrder(minEdit, startButton);
    setTabOrder(startButton, exitButton);

    connect(baudCombo, qOverload<int>(&QComboBox::activated), this, [this] { OnInputChanged(); });
    connect(mdnEdit, &QLineEdit::textChanged, this, [this] { OnMdnChanged(); });
    connect(minEdit, &QLineEdit::textChanged, this, [this] { OnInputChanged(); });
    connect(startButton, &QPushButton::clicked, this, [this] { OnStartStop(); });
    connect(exitButton, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(showLogButton, &QToolButton::clicked, this, [this] { OnShowLog(); });
    logWindow.currentMdn = [this] { return mdnEdit->text().toStdString(); };

    // History… and Station… on a right click, or the menu key or Shift+F10
    // (keyPressEvent); one window each, raised when open already.
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { OpenContextMenu(mapToGlobal(at)); });
}

QMenu* Cvavave_dizaDlg::OpenContextMenu(const QPoint& at)
{
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("History\u2026"), this, [this] {
        auto* history = findChild<HistoryWindow*>();
        recorder.WaitWritten();  // the last run's record is in the history
        if (!history)
            history = new HistoryWindow(recorder.Store().Dir(), this);
        history->show();
        history->raise();
    });
    menu->addAction(QStringLiteral("Station\u2026"), this, [this] { OpenStation(); });
    // A run is recorded as the operator's who started it.
    QAction* signIn = menu->addAction(QStringLiteral("Operator\u2026"), this, [this] {
        if (const std::optional<std::string> name = AskOperator(recorder.Operator()))
            SignIn(*name);
    });
    signIn->setEnabled(!IsRunInProgress());
    menu->addAction(QStringLiteral("Label\u2026"), this, [this] { SetUpLabel(); });
    menu->popup(at);
    return menu;
}

std::optional<std::string> Cvavave_dizaDlg::AskOperator(const std::string& current)
{
    OperatorDialog dialog(current, this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Name();
}

void Cvavave_dizaDlg::SignIn(const std::string& name)
{
    recorder.SetOperator(name);
    ShowTitle();
}

void Cvavave_dizaDlg::ShowTitle()
{
    const std::string& name = recorder.Operator();
    setWindowTitle(name.empty() ? portTitle : portTitle + QStringLiteral(" - ") + OperatorText(name));
}

std::optional<LabelSettings> Cvavave_dizaDlg::RunLabelSetup(const LabelSettings& current)
{
    LabelDialog dialog(current, this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Chosen();
}

void Cvavave_dizaDlg::SetUpLabel()
{
    const std::optional<LabelSettings> chosen = RunLabelSetup(LabelSettings::Load());
    if (!chosen)
        return;
    chosen->Save();
    UseLabel(*chosen);
}

void Cvavave_dizaDlg::UseLabel(const LabelSettings& settings)
{
    labelReady.reset();
    if (labels)
        labels->Flush();  // a print under way ends as it began (its time is bounded)
    labels.reset();
    if (!settings.Wanted())
        return;
    std::string problem;
    std::optional<LabelSetup> setup = LoadLabelSetup(settings.label, settings.printer, problem);
    if (!setup) {
        AddToLog("\nNo labels: " + problem + "\n");
        return;
    }
    labels = std::make_unique<LabelPrinter>(std::move(*setup), recorder.Store().Dir());
    labelReady = std::make_unique<QSocketNotifier>(labels->Descriptor(), QSocketNotifier::Read);
    connect(labelReady.get(), &QSocketNotifier::activated, this, [this] { labels->Deliver(); });
}

StationWindow* Cvavave_dizaDlg::OpenStation()
{
    auto* station = findChild<StationWindow*>();
    if (!station)
        station = new StationWindow(&portMap, &clock, recorder.Store().Dir(), this);
    station->OpenBeside();
    return station;
}

bool Cvavave_dizaDlg::OnInitDialog()
{
    Dialog::OnInitDialog();

    PlaceOnScreen();
    showLogButton->setIcon(LogHiddenIcon());
    setWindowIcon(appIcon);
    showLogButton->setEnabled(false);
    signalMeter->setRange(0, 31);
    logWindow.Adopt(this);

    int detectedRate = 0;
    for (;;) {
        const std::optional<std::string> selectedPort = RunPortSelection();
        if (!selectedPort || endingSignal != 0) {
            hide();
            return false;
        }
        portTitle = QString::fromStdString("Vavavediza - " + *selectedPort + " Settings");
        ShowTitle();
        if (IsNetworkPortName(*selectedPort)) {
            // A port on another machine is what its name says.
            port = PortId{.device = *selectedPort, .name = *selectedPort, .transport = TransportOf(*selectedPort)};
        } else {
            const std::optional<PortEntry> entry = portMap.Resolve(*selectedPort);
            port = entry ? entry->Id() : PortId{"", *selectedPort};
        }
        modemManager.End();
        modemManager.Begin(port.device);
        // Over a raw socket the rate cannot be set, so nothing can be
        // detected: the user gives it.
        const std::optional<DetectedRate> detected =
            port.transport == "socket" ? AskSocketRate(port) : RunBaudDetection(port);
        if (detected) {
            detectedRate = detected->baudRate;
            serialPort.Open(port.device, detectedRate);
            break;
        }
        if (endingSignal != 0) {
            hide();
            return false;
        }
    }

    if (!serialPort.IsOpen()) {
        ShowMessage(QString::fromStdString("\nFailed to open " + port.name + "\n" +
                                           DiagnoseOpenFailure(port.device, serialPort.LastError())));
        hide();
        return false;
    }

    baudCombo->setCurrentIndex(ProbeRateIndex(detectedRate));
    fields.detectedBaudText = std::to_string(detectedRate);
    UpdateData(false);
    startButton->setEnabled(false);
    mdnEdit->setFocus();
    // The signal poll's period is the machine's; timer 2 kicks the idle
    // pump now and then, as ever.
    machine.Attach(port, detectedRate);
    SetTimer(2, 5000);
    Schedule(machine.Wanted());
    return true;
}

namespace {

// `topLeft` moved so that a window of `size` lies in `area`; along a side
// where it cannot fit, its start does (the title, the inputs and Start).
QPoint KeptIn(const QRect& area, QPoint topLeft, const QSize& size)
{
    topLeft.setX(std::max(area.x(), std::min(topLeft.x(), area.x() + area.width() - size.width())));
    topLeft.setY(std::max(area.y(), std::min(topLeft.y(), area.y() + area.height() - size.height())));
    return topLeft;
}

}  // namespace

void Cvavave_dizaDlg::PlaceOnScreen()
{
    QScreen* where = screen();
    if (!where)
        return;
    // Centred in the work area, then left by half a width, so that the dialog
    // and the log beside it are centred together; kept on a screen too small
    // (or scaled too large) for that.
    const QRect area = where->availableGeometry();
    const QSize size = frameGeometry().size();
    const QPoint centred(area.x() + (area.width() - size.width()) / 2 - size.width() / 2,
                         area.y() + (area.height() - size.height()) / 2);
    move(KeptIn(area, centred, size));
}

void Cvavave_dizaDlg::showEvent(QShowEvent* e)
{
    Dialog::showEvent(e);
    // The window frame is known only now: kept on the screen with it.
    QScreen* where = screen();
    if (!e->spontaneous() && where) {
        const QRect frame = frameGeometry();
        const QPoint kept = KeptIn(where->availableGeometry(), frame.topLeft(), frame.size());
        if (kept != frame.topLeft())
            move(kept);
    }
}

std::optional<std::string> Cvavave_dizaDlg::RunPortSelection()
{
    ComPortSelectDialog selection(this, &portMap);
    if (selection.DoModal() != IDOK)
        return std::nullopt;
    return selection.selectedPort;
}

std::optional<DetectedRate> Cvavave_dizaDlg::AskSocketRate(const PortId& where)
{
    QStringList rates;
    for (const int rate : ProbeRates)
        rates << QString::number(rate);
    bool ok = false;
    const QString chosen = QInputDialog::getItem(
        this, QString::fromStdString("Vavavediza - " + where.name),
        QStringLiteral("the rate cannot be set over socket:// (raw TCP): choose the rate the server gives the "
                       "modem's port; it goes in the rate field instead of a detected one"),
        rates, ProbeRateIndex(9600), false, &ok);
    if (!ok)
        return std::nullopt;
    return DetectedRate{chosen.toInt()};
}

std::optional<DetectedRate> Cvavave_dizaDlg::RunBaudDetection(const PortId& where)
{
    ProgressDialog detection(where.device, where.name);
    detection.DoModal();
    return detection.Detected();
}

void Cvavave_dizaDlg::DoDataExchange(DataExchange& dx)
{
    dx.Text(detectedBaudEdit, fields.detectedBaudText);
    dx.ComboText(baudCombo, fields.desiredBaudText);
    dx.Text(mdnEdit, fields.mdnText);
    dx.Text(minEdit, fields.minText);
    dx.Text(signalValueLabel, fields.signalText);
}

void Cvavave_dizaDlg::OnKickIdle()
{
    Schedule(machine.ProvisioningTick());
}

void Cvavave_dizaDlg::Schedule(const NextTick& next)
{
    scheduler.Honour(next, serialPort.IsOpen() ? serialPort.Descriptor() : -1);
}

void Cvavave_dizaDlg::OnTimer(int)
{
    PostKickIdle();
    SetTimer(2, 5000);
}

void Cvavave_dizaDlg::OnOK()
{
    // The default button's own click already runs the action; an accept from
    // elsewhere acts on Start the same way and keeps the dialog open.
    if (startButton->isEnabled())
        OnStartStop();
}

void Cvavave_dizaDlg::OnStartStop()
{
    UpdateData(true);
    if (!machine.Stop()) {
        // What goes into the modem is what the fields hold now.
        const RunInputs inputs{fields.mdnText, fields.minText, ParseDecimal(fields.desiredBaudText), port};
        if (machine.Start(inputs)) {
            showLogButton->setEnabled(true);
            if (!logShown)
                OnShowLog();
            SetStartCaption("Stop");
        }
    }
    Schedule(machine.Wanted());
}

void Cvavave_dizaDlg::ApplyStartRule()
{
    // Stop is always there to press, whatever the fields hold.
    startButton->setEnabled(machine.IsRunning() || (!fields.desiredBaudText.empty() && !fields.mdnText.empty() &&
                                                     !fields.minText.empty()));
}

void Cvavave_dizaDlg::LockInputs(bool locked)
{
    for (QLineEdit* edit : {mdnEdit, minEdit}) {
        edit->setReadOnly(locked);
        // A locked edit wears the dialog's colour instead of the white of
        // one that takes typing.
        QPalette look;
        if (locked)
            look.setBrush(QPalette::Base, palette().brush(QPalette::Window));
        edit->setPalette(look);
    }
    baudCombo->setEnabled(!locked);
}

void Cvavave_dizaDlg::OnEvent(const ProvisioningEvent& event)
{
    if (nextModem.NextModemAnswers(event)) {
        // The last run's numbers are in that modem: one keystroke must not
        // give them to this one.
        fields.mdnText.clear();
        fields.minText.clear();
        UpdateData(false);
        ApplyStartRule();
        AddToLog("\nAnother modem answers: the MDN and MIN of the last run were cleared\n");
        ShowNextModem();
    }
    // Every event but the log moves the run's progress first.
    auto told = [&] { progress.OnEvent(event, clock.GetTickCount()); };
    auto progressed = [&] {
        told();
        ShowProgress();
    };
    std::visit(Overload{
                   [&](const LogText& log) { AddToLog(std::string(log.text)); },
                   [&](const ::RunStarted& started) {
                       told();
                       RunStarted(started.inputs);
                   },
                   [&](const StepBegun&) { progressed(); },
                   [&](const WaitBegun&) { progressed(); },
                   [&](const PortLost&) { progressed(); },
                   [&](const PortBack&) { progressed(); },
                   // This window shows no serial number.
                   [&](const SerialRead&) { told(); },
                   [&](const SignalRead& reading) {
                       told();
                       ShowSignal(reading);
                   },
                   [&](const RateAdopted& adopted) {
                       told();
                       ShowRate(adopted.rate);
                   },
                   [&](const ::RunEnded& ended) {
                       told();
                       RunEnded(ended.report);
                   },
               },
               event);
}

void Cvavave_dizaDlg::RunStarted(const RunInputs& inputs)
{
    LockInputs(true);
    startButton->setEnabled(true);
    recorder.Begin(inputs, RunPlace{.port = inputs.port});
    labelOutcome.clear();
    ShowResult();
    ShowProgress();
    progressTimer.start();
}

void Cvavave_dizaDlg::RunEnded(const RunReport& report)
{
    progressTimer.stop();
    SetStartCaption("Start");
    recorder.Post(report, [this](const RunRecord& written, const std::string& problem) {
        if (!problem.empty())
            AddToLog("\n" + problem + "\n");
        if (!labels || written.result != RunOutcome::Success)
            return;
        auto told = [this](const std::string& text) {
            labelOutcome = text;
            AddToLog("\n" + text + "\n");
            // Under the result while it shows; not over the next modem's line.
            if (resultBanner->isVisible())
                ShowResult();
        };
        // A label stands for a record that can be found again.
        if (!problem.empty()) {
            told("label not printed: the run's record is not on disk");
            return;
        }
        labels->Print(written, {}, [told](const LabelOutcome& outcome) {
            told(outcome.text);
            if (!outcome.recordProblem.empty())
                told(outcome.text + "; " + outcome.recordProblem);
        });
    });
    LockInputs(false);
    ApplyStartRule();
    ShowProgress();
    ShowResult();
    // The technician is elsewhere: the desktop says how it ended. The log
    // beside this window counts as this window.
    if (progress.LastResult() && !isActiveWindow() && !logWindow.isActiveWindow())
        NotifyDesktop(*progress.LastResult());
}

void Cvavave_dizaDlg::ShowProgress()
{
    const uint32_t now = clock.GetTickCount();
    runStatusLabel->setText(QString::fromStdString(progress.StatusText(now)));
    SetBarValue(*runBar, progress.Permille(now));
}

void Cvavave_dizaDlg::ShowResult()
{
    const std::optional<RunProgress::Result>& result = progress.LastResult();
    runStatusLabel->setVisible(!result);
    resultBanner->setVisible(result.has_value());
    if (!result) {
        resultBanner->Clear();
        return;
    }
    const std::string text = labelOutcome.empty() ? result->text : result->text + "\n" + labelOutcome;
    resultBanner->Show(QString::fromStdString(result->word), QString::fromStdString(text), LookOf(result->ending));
}

void Cvavave_dizaDlg::ShowNextModem()
{
    resultBanner->hide();
    resultBanner->Clear();
    runStatusLabel->setText(QStringLiteral("Another modem is attached: type its MDN"));
    runStatusLabel->show();
    SetBarValue(*runBar, 0);
    // Start had the focus and is disabled now: the next MDN typed goes here,
    // and Enter starts its run (Start is the default button). The log beside
    // this window counts as this window, and gives the keyboard back; no
    // other program's window is taken from.
    if (logWindow.isActiveWindow())
        activateWindow();
    mdnEdit->setFocus(Qt::OtherFocusReason);
}

void Cvavave_dizaDlg::NotifyDesktop(const RunProgress::Result& result)
{
    notifier.Notify(QString::fromStdString(result.word), QString::fromStdString(result.text),
                    QString::fromLatin1(LookOf(result.ending).iconName));
}

void Cvavave_dizaDlg::ShowSignal(const SignalRead& reading)
{
    SetBarValue(*signalMeter, std::clamp(reading.meterPosition, signalMeter->minimum(), signalMeter->maximum()));
    fields.signalText = reading.dbm ? std::to_string(*reading.dbm) : std::string();
    UpdateData(false);
}

void Cvavave_dizaDlg::ShowRate(int rate)
{
    fields.detectedBaudText = std::to_string(rate);
    UpdateData(false);
}

bool Cvavave_dizaDlg::AskStopAndExit()
{
    QMessageBox box(QMessageBox::Question, QGuiApplication::applicationDisplayName(),
                    QStringLiteral("A run is in progress. Stop it and exit?"), QMessageBox::Yes | QMessageBox::No,
                    this);
    // Enter, like Escape, keeps the run.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void Cvavave_dizaDlg::OnCancel()
{
    // The station beside it asks about its own runs; kept open, so is this.
    if (auto* station = findChild<StationWindow*>(); station && station->isVisible() && !station->close())
        return;
    if (machine.IsRunning()) {
        if (!AskStopAndExit() || endingSignal != 0)
            return;
        // Nothing when the run ended while the question was open: Stop
        // never starts one.
        machine.Stop();
    }
    EndDialog(IDCANCEL);
}

void Cvavave_dizaDlg::keyPressEvent(QKeyEvent* e)
{
    if (machine.IsRunning() && e->matches(QKeySequence::Cancel)) {
        e->accept();
        return;
    }
    // The context menu by keyboard, below the control that has the focus.
    if (e->key() == Qt::Key_Menu || (e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier)) {
        e->accept();
        QWidget* focused = focusWidget() ? focusWidget() : this;
        OpenContextMenu(focused->mapToGlobal(QPoint(0, focused->height())));
        return;
    }
    Dialog::keyPressEvent(e);
}

void Cvavave_dizaDlg::EndBySignal(int signal)
{
    if (endingSignal != 0)
        return;
    endingSignal = signal;
    if (auto* station = findChild<StationWindow*>())
        station->EndBySignal(signal);
    machine.Stop();
    scheduler.Clear();
    // Clears the port's exclusive flag, so the next program may open it.
    serialPort.Close();
    // Each closes its own loop; this dialog's own loop ends after them.
    CloseWhatIsOpenOnTop();
    EndDialog(IDCANCEL);
}

void Cvavave_dizaDlg::OnInputChanged()
{
    UpdateData(true);
    ApplyStartRule();
}

void Cvavave_dizaDlg::OnMdnChanged()
{
    // The MIN follows the MDN; its own change saves the fields and applies
    // the Start rule.
    if (minEdit->text() != mdnEdit->text())
        minEdit->setText(mdnEdit->text());
    else
        OnInputChanged();
}

void Cvavave_dizaDlg::AddToLog(const std::string& text)
{
    recorder.Log(logWindow.AppendText(text));
}

void Cvavave_dizaDlg::SetStartCaption(const std::string& caption)
{
    startButton->setText(QString::fromStdString(caption));
}

void Cvavave_dizaDlg::OnShowLog()
{
    setFocus();
    if (logShown) {
        logShown = false;
        showLogButton->setIcon(LogHiddenIcon());
    } else {
        logShown = true;
        showLogButton->setIcon(LogShownIcon());
    }
    SlideLogWindow(logShown);
}

void Cvavave_dizaDlg::SlideLogWindow(bool show)
{
    const QRect dialog = frameGeometry();
    const QRect log = logWindow.frameGeometry();
    const int left = dialog.x() + dialog.width();
    const int top = dialog.y();
    const int height = dialog.height();
    logWindow.ShowLogEdit(false);
    if (show) {
        logWindow.setGeometry(left, top, 0, height);
        logWindow.show();
        for (int width = 0; width < dialog.width(); ++width) {
            logWindow.setGeometry(left, top, width, height);
            logWindow.repaint();
        }
        logWindow.ShowLogEdit(true);
    } else {
        for (int width = log.width() - 1; width >= 0; --width) {
            logWindow.setGeometry(left, top, width, height);
            logWindow.repaint();
        }
        logWindow.hide();
    }
}

void Cvavave_dizaDlg::moveEvent(QMoveEvent* e)
{
    Dialog::moveEvent(e);
    if (!logShown)
        return;
    const QRect dialog = frameGeometry();
    logWindow.setGeometry(dialog.x() + dialog.width(), dialog.y(), dialog.width(), dialog.height());
    logWindow.repaint();
}

void Cvavave_dizaDlg::hideEvent(QHideEvent* e)
{
    Dialog::hideEvent(e);
    // The dialog ended: the log goes with it (a minimised dialog's log is the
    // window manager's business).
    if (!e->spontaneous())
        logWindow.hide();
}
