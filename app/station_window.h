#pragma once

#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/slot_log_window.h"
#include "app/slot_tile.h"
#include "app/station_setup_dialog.h"
#include "platform/dialog.h"
#include "station/claim_worker.h"
#include "station/provisioning_station.h"

class Clock;
class PortMap;
class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
struct StationSession;

// The station window (`vavavediza --station`, or Station… on the main
// window): one tile per slot, the list's counts, and the settings it runs
// with (Setup…: the work list, the slots, the settle time, the claim
// store), remembered and used at the next start.
//
// It shows what the Qt-free station says and passes the operator's actions
// to it. The slots and the store's answers are stepped as they ask (their
// descriptors watched, a precise timer, the idle pump): nothing waits on a
// modem or on the store. Closing it during runs asks first, then stops them
// as Stop does and keeps their claims; so does a stop signal.
class StationWindow : public Dialog, private StationEvents {
    Q_OBJECT
public:
    // The port map, clock and state folder are the process's unless given.
    explicit StationWindow(PortMap* portMap = nullptr, Clock* clock = nullptr, std::string stateDir = {},
                           QWidget* parent = nullptr);
    ~StationWindow() override;

    // Beside the main window: shown without being modal, the station
    // started with the remembered settings (or set up first) unless it runs.
    void OpenBeside();
    // Setup…: the settings asked for, and the station started with them.
    void Setup();
    // Starts with `settings` and the list checked for them, remembered; a
    // station that runs is ended first (its claims kept).
    void Start(const StationSettings& settings, const WorkList& list);
    // Every run stopped as Stop does, the station ended, the claims kept.
    void EndStation();
    // A stop signal: the station ended as on closing, without a question,
    // and the window with it.
    void EndBySignal(int signal);
    int EndingSignal() const { return endingSignal; }

    // A run goes on in some slot.
    bool AnyRun() const;
    ProvisioningStation* Station();
    const StationSettings& Settings() const { return settings; }
    // The operator signs in (an empty name signs out): the runs that start
    // from now on are theirs; a station that requires one starts them only
    // now. Kept from one start of the station to the next.
    void SignIn(const std::string& name);
    const std::string& OperatorName() const { return operatorName; }
    // The slots' tiles, in the station's order; none without a station.
    std::vector<SlotTile*> Tiles() const;
    // The log of the slot at `index`; null without a station.
    SlotLogWindow* LogOf(std::size_t index);

    QLabel* listLabel;
    QLabel* storeLabel;
    QLabel* countsLabel;
    QLabel* noteLabel;      // why nothing runs, or what the list's import said
    QCheckBox* soundCheck;  // a sound at each run's end, off unless chosen
    QLabel* operatorLabel;  // "Operator: Ann", or "Operator: none"
    QPushButton* signInButton;
    QPushButton* setupButton;
    QPushButton* closeButton;

protected:
    bool OnInitDialog() override;
    void OnKickIdle() override;
    // Enter acts on the tile or button that has the focus, never on the window.
    void OnOK() override {}
    // Escape, Close and the close box: at once when no run goes, after a
    // question during runs.
    void OnCancel() override;
    void keyPressEvent(QKeyEvent* e) override;

    // Replaceable in tests. RunSetup: the settings chosen and their checked
    // list, none when cancelled. AskStopRuns: true to stop the runs (the
    // question names what follows). AskRelease: true to release.
    // AskReprovision: true to provision again a modem that passed before. Sound: at
    // a run's end when chosen. StoreOpener: how the store is opened, on the
    // store's own thread.
    virtual std::optional<std::pair<StationSettings, WorkList>> RunSetup(const StationSettings& current);
    virtual bool AskStopRuns(const QString& question);
    virtual bool AskRelease(const QString& question);
    virtual bool AskReprovision(const QString& question);
    virtual void Sound();
    virtual ClaimWorker::Opener StoreOpener(const std::string& store);
    // Sign in…: the name (empty to sign out), none when cancelled.
    virtual std::optional<std::string> AskOperator(const std::string& current);
    PortMap& Ports() { return portMap; }
    const std::string& StateFolder() const { return stateDir; }

private:
    // StationEvents
    void SlotLog(const StationSlot& slot, const std::string& shown) override;
    void SlotChanged(const StationSlot& slot) override;
    void SlotRunEnded(const StationSlot& slot, const RunRecord& record) override;
    void SlotRunEvent(const StationSlot& slot, const ProvisioningEvent& event) override;
    void ListImported(const StoreResult<ImportReport>& result) override;
    void CountsChanged(const ListCounts& counts) override;
    void SlotRecordWritten(const StationSlot& slot, const RunRecord& record, const std::string& problem) override;

    bool AskYesNo(const QString& question);
    void BuildFace();
    void StartRemembered();
    std::size_t IndexOf(const StationSlot& slot) const;
    void ShowSlot(std::size_t index);
    void ShowAll();
    void ShowCounts();
    // The shop's page, when Setup names where: what the log says of it.
    QString Serve();
    void ShowOnBoard();
    void Note(const QString& text, bool problem);
    void OpenLog(std::size_t index);
    void StopSlot(std::size_t index);
    void ReleaseSlot(std::size_t index);
    void ReprovisionSlot(std::size_t index);
    // A scan typed into the slot's tile: its label's, else its modem's.
    void ScanSlot(std::size_t index, const std::string& code);
    // The tile that asks for a scan takes the focus, where the scanner types.
    void FocusScanAsked(std::size_t index);
    // The slots in runs, "COM1, COM3".
    QString SlotsInRuns() const;
    void LayTiles();

    PortMap& portMap;
    Clock& clock;
    std::string stateDir;
    StationSettings settings;
    std::string operatorName;  // signed in; empty: no one
    std::unique_ptr<StationSession> session;
    QWidget* tileArea;
    QGridLayout* tileGrid;
    QScrollArea* scroll;
    // Redraws the tiles' times and runs about once a second while one has
    // a time worth showing; stopped otherwise.
    QTimer clockTimer;
    bool ending = false;  // the station ends: its runs' ends make no sound
    int endingSignal = 0;
    // Stores of ended stations, let go on threads of their own: a store's
    // last calls (a run's end) still reach it without holding up the window.
    std::vector<std::thread> retiring;
};
