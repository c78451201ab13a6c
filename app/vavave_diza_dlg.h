#pragma once

#include <QIcon>
#include <QSocketNotifier>
#include <memory>
#include <QTimer>
#include <optional>
#include <string>

#include "app/desktop_notifier.h"
#include "app/label_dialog.h"
#include "app/result_banner.h"
#include "link/modem_manager.h"
#include "link/modem_manager_dbus.h"
#include "link/progress_dialog.h"
#include "link/any_port.h"
#include "log/log_window.h"
#include "platform/dialog.h"
#include "platform/tick_scheduler.h"
#include "provisioning/next_modem_watch.h"
#include "provisioning/provisioning.h"
#include "provisioning/run_progress.h"
#include "records/run_recorder.h"

class Clock;
class PortMap;
class QComboBox;
class QLabel;
class QMenu;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class LabelPrinter;
struct LabelOutcome;
class StationWindow;

// The main dialog's values that its data exchange moves to and from the
// controls: text as the controls show it. The machine knows none of it; the
// dialog turns its events into these.
struct DialogFields {
    std::string detectedBaudText;  // control 1000
    std::string desiredBaudText;   // selected entry of the rate list
    std::string mdnText;
    std::string minText;
    std::string signalText;        // the dBm beside the meter, empty for none
};

// The main dialog: asks for the port, finds the modem's rate, then drives the
// provisioning machine from its idle ticks until the user exits.
//
// While a run goes on its inputs are locked (what Start took goes into the
// modem), Stop stays enabled, Escape does nothing and leaving asks first.
// Under the controls a status line and a bar show where the run stands,
// about once a second; when it ends its result stays there until the next
// Start, and goes to the desktop as a notification when neither this window
// nor its log is the active one, or until another modem answers after a
// success (the numbers are emptied, the status line says the modem waits for
// its MDN and the MDN field takes the focus). Every run leaves a record in
// the state folder (StateDir()).
class Cvavave_dizaDlg : public Dialog, private ProvisioningEvents {
    Q_OBJECT
public:
    // The port map and clock are the process-wide ones unless given.
    explicit Cvavave_dizaDlg(PortMap* portMap = nullptr, Clock* clock = nullptr, QWidget* parent = nullptr);
    ~Cvavave_dizaDlg() override;

    // The log window, standard error and the run's record.
    void AddToLog(const std::string& text);
    void OnShowLog();

    // A stop signal: ends the program as Exit does after a Stop. A run in
    // progress is stopped (and logged as stopped), the port closed, and
    // whatever dialog is open on top (a question, a message, the start-up
    // dialogs) closed with this one.
    void EndBySignal(int signal);
    // The signal that ended the dialog, 0 when none did.
    int EndingSignal() const { return endingSignal; }

    // From RunStarted to RunEnded.
    bool IsRunInProgress() const { return machine.IsRunning(); }

    // Slides the log window out of the right edge (true) or back in (false),
    // one pixel per step.
    void SlideLogWindow(bool show);

    void OnStartStop();
    void OnInputChanged();
    void OnMdnChanged();

    // The operator signs in (an empty name signs out): the runs from now on
    // are theirs, in their records, and the title names them.
    void SignIn(const std::string& name);
    const std::string& OperatorName() const { return recorder.Operator(); }

    // The context menu (History…, Station…, Operator…) at `at`, on the screen.
    QMenu* OpenContextMenu(const QPoint& at);
    // The station window beside this one, opened or raised.
    StationWindow* OpenStation();
    // Label…: the label after each pass, asked for and used from now on.
    void SetUpLabel();
    // The label's settings in use; a print with them runs on the printer's
    // thread, its outcome in the log and under the result.
    void UseLabel(const LabelSettings& settings);
    const std::string& LabelOutcomeText() const { return labelOutcome; }

    // True while the modem's input is being watched.
    bool IsReadNotifierEnabled() const { return scheduler.IsWatchingInput(); }
    // The port chosen at start-up.
    const PortId& Port() const { return port; }

    // Controls, in the order of the template.
    QLineEdit* detectedBaudEdit;   // 1000
    QComboBox* baudCombo;          // 1001
    QLineEdit* mdnEdit;            // 1002
    QLineEdit* minEdit;            // 1003
    QPushButton* startButton;      // 1
    QPushButton* exitButton;       // 2
    QToolButton* showLogButton;    // 1009
    QProgressBar* signalMeter;     // 1010
    QLabel* signalValueLabel;      // 1011
    // Under the controls: during a run its status line, after it the result
    // (an icon and a line in its colour, in the same place); the bar below.
    QLabel* runStatusLabel;
    ResultBanner* resultBanner;
    QLabel* resultIcon;  // the banner's
    QLabel* resultText;
    QProgressBar* runBar;

    AnyPort serialPort;
    DialogFields fields;
    PortId port;
    QIcon appIcon;
    LogWindow logWindow;
    bool logShown = false;
    ProvisioningMachine machine;
    // Each run's log and record are synced on the recorder's thread, so a
    // slow disk never holds up the modem's loop; the line of a record that
    // could not be written comes back to the log.
    RunRecorder recorder;
    QSocketNotifier recordWritten{recorder.Descriptor(), QSocketNotifier::Read};
    // ModemManager lets go of the chosen port's modem while this window uses
    // it (from the detection to the exit), so the idle polls between runs
    // are not shared with it either.
    DBusModemManagerLink modemManagerLink{DBusModemManagerLink::Mode::Async};
    ModemManagerHold modemManager{modemManagerLink, [this](const std::string& line) { AddToLog("\n" + line + "\n"); }};
    // What the status line, the bar and the result say.
    RunProgress progress;
    // Redraws the status line and the bar while a run goes; stopped when it
    // ends, so an idle window has no timer of its own.
    QTimer progressTimer;
    DesktopNotifier notifier;

protected:
    bool OnInitDialog() override;
    void DoDataExchange(DataExchange& dx) override;
    void OnKickIdle() override;
    void OnTimer(int id) override;
    // Enter acts on Start; the dialog never closes on it.
    void OnOK() override;
    // Exit and the close box: at once when idle, after a question during a
    // run.
    void OnCancel() override;
    // Escape does nothing during a run.
    void keyPressEvent(QKeyEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

    // The question before leaving a run, replaceable in tests: true to stop
    // the run and exit. The run keeps being ticked while it is asked.
    virtual bool AskStopAndExit();

    // The start-up dialogs, replaceable in tests. RunPortSelection gives
    // the chosen entry's text, none when the user cancelled; RunBaudDetection
    // the rate found, none when there was none (the selection is then
    // offered again).
    virtual std::optional<std::string> RunPortSelection();
    // The label's dialog, replaceable in tests: none when cancelled.
    virtual std::optional<LabelSettings> RunLabelSetup(const LabelSettings& current);
    virtual std::optional<DetectedRate> RunBaudDetection(const PortId& port);
    // For a socket:// port, whose rate cannot be set or detected: the rate
    // the user gives, none when cancelled (the selection is then offered
    // again). Replaceable in tests.
    virtual std::optional<DetectedRate> AskSocketRate(const PortId& port);
    // Operator…: the name signed in (empty to sign out), none when
    // cancelled; replaceable in tests.
    virtual std::optional<std::string> AskOperator(const std::string& current);

private:
    // The machine's events, in the order the window shows them.
    void OnEvent(const ProvisioningEvent& event) override;
    void RunStarted(const RunInputs& inputs);
    void RunEnded(const RunReport& report);
    void ShowSignal(const SignalRead& reading);
    void ShowRate(int rate);
    void ShowProgress();
    void ShowResult();
    // Another modem answers after a success: the last result is not this
    // modem's, and the MDN field waits for its number.
    void ShowNextModem();
    // A run ended with none of this program's windows in front.
    void NotifyDesktop(const RunProgress::Result& result);
    void SetStartCaption(const std::string& caption);
    void BuildFace();
    // Runs the machine's wish for its next tick on this dialog's loop.
    void Schedule(const NextTick& next);
    void ApplyStartRule();
    void LockInputs(bool locked);
    // After the centring rule: the window lies on the screen.
    void PlaceOnScreen();
    void ShowTitle();

    PortMap& portMap;
    QString portTitle;  // "Vavavediza - COM1 Settings"
    Clock& clock;
    int endingSignal = 0;
    TickScheduler scheduler;
    NextModemWatch nextModem;
    // The label after each pass, printed on a thread of its own; its answer
    // wakes `labelReady`.
    std::unique_ptr<LabelPrinter> labels;
    std::unique_ptr<QSocketNotifier> labelReady;
    std::string labelOutcome;  // of the last run's label, under its result
};
