/*
 * Runs a provisioning station in its own window: one tile per chosen slot, a header with work-list
 * counts, store and operator, and optional label printing and a served shop page. StartRemembered
 * loads the saved settings and either opens Setup or calls Start. Start ends any running station,
 * builds a StationSession around a new StationRig, and ties each tile to the rig slot at the same
 * index. The rig reports back through the StationEvents overrides, which repaint tiles and counts,
 * while OnKickIdle steps the session's drivers. EndStation takes a session down in a fixed order
 * and hands the claim worker to a thread that the destructor joins.
 */
#include "app/station_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/operator_dialog.h"
#include "app/station_face.h"
#include "app/station_look.h"
#include "app/station_session.h"
#include "records/labels/station_labels.h"
#include "link/port_map.h"
#include "platform/clock.h"
#include "platform/idle_pump.h"
#include "records/record_store.h"
#include "station/event_json.h"
#include "station/serve_address.h"
#include "station/store_choice.h"

namespace {

// Columns for `n` tiles: a row of up to three, then a square-ish grid.
int ColumnsFor(std::size_t n)
{
    if (n <= 3)
        return static_cast<int>(std::max<std::size_t>(n, 1));
    // For example, 0 tiles give 1 column, 3 give 3, 4 give 2 (a 2×2 grid), 5 give 3, and 10 give
    // 4; more than 16 stay at 4 columns and only add rows.
    return std::min(4, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))));
}

}  // namespace

// --- the station -------------------------------------------------------------

StationWindow::StationWindow(PortMap* map, Clock* givenClock, std::string dir, QWidget* parent)
    : Dialog(parent),
      portMap(map ? *map : PortMap::Instance()),
      clock(givenClock ? *givenClock : SystemClock::Instance()),
      stateDir(dir.empty() ? StateDir() : std::move(dir))
{
    BuildFace();
    // The timer only repaints elapsed times each second; ShowSlot starts it while any tile is
    // timed and stops it once none is.
    clockTimer.setInterval(1000);
    connect(&clockTimer, &QTimer::timeout, this, [this] { ShowAll(); });
}

StationWindow::~StationWindow()
{
    // EndStation puts the claim worker's destruction on a thread in retiring; joining every one
    // here waits for those stores to finish before the window is gone.
    EndStation();
    for (std::thread& store : retiring)
        store.join();
}

void StationWindow::BuildFace()
{
    setWindowTitle(QStringLiteral("Vavavediza - Station"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    // The other fonts are scaled from the application's, so the large counts and operator lines
    // follow the user's base size.
    const QFont base = QApplication::font();

    listLabel = new QLabel(this);
    listLabel->setTextFormat(Qt::PlainText);
    listLabel->setWordWrap(true);
    storeLabel = new QLabel(this);
    storeLabel->setTextFormat(Qt::PlainText);
    storeLabel->setWordWrap(true);
    countsLabel = new QLabel(this);
    countsLabel->setFont(Scaled(base, 2.0, true));
    countsLabel->setTextFormat(Qt::PlainText);
    countsLabel->setAccessibleName(QStringLiteral("Work list counts"));
    noteLabel = new QLabel(this);
    noteLabel->setFont(Scaled(base, 1.3));
    noteLabel->setWordWrap(true);
    noteLabel->setTextFormat(Qt::PlainText);
    noteLabel->hide();

    // tileArea gets no parent here; the scroll area takes it over with setWidget.
    tileArea = new QWidget;
    tileGrid = new QGridLayout(tileArea);
    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(tileArea);
    scroll->setFrameShape(QFrame::NoFrame);

    operatorLabel = new QLabel(OperatorText(operatorName), this);
    operatorLabel->setTextFormat(Qt::PlainText);
    operatorLabel->setFont(Scaled(base, 1.3));
    signInButton = new QPushButton(QStringLiteral("Sign &in\u2026"), this);
    signInButton->setAutoDefault(false);
    Roomy(signInButton);

    soundCheck = new QCheckBox(QStringLiteral("Sound at each &end"), this);
    setupButton = new QPushButton(QStringLiteral("&Setup\u2026"), this);
    closeButton = new QPushButton(QStringLiteral("&Close"), this);
    for (QPushButton* button : {setupButton, closeButton}) {
        button->setAutoDefault(false);
        Roomy(button);
    }

    auto* header = new QVBoxLayout;
    header->addWidget(countsLabel);
    header->addWidget(listLabel);
    header->addWidget(storeLabel);
    auto* signedIn = new QHBoxLayout;
    signedIn->addWidget(operatorLabel);
    signedIn->addWidget(signInButton);
    signedIn->addStretch(1);
    header->addLayout(signedIn);
    header->addWidget(noteLabel);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(soundCheck);
    bottom->addStretch(1);
    bottom->addWidget(setupButton);
    bottom->addWidget(closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(scroll, 1);
    layout->addLayout(bottom);

    // The sound box is saved at once, outside Setup, and Setup reads the box back, so the file and
    // the box agree.
    connect(soundCheck, &QCheckBox::toggled, this, [this](bool on) {
        settings.sound = on;
        settings.Save();
    });
    connect(setupButton, &QPushButton::clicked, this, [this] { Setup(); });
    connect(signInButton, &QPushButton::clicked, this, [this] {
        if (const std::optional<std::string> name = AskOperator(operatorName))
            SignIn(*name);
    });
    // Close goes through OnCancel, which asks before stopping runs in progress.
    connect(closeButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

bool StationWindow::OnInitDialog()
{
    Dialog::OnInitDialog();
    StartRemembered();
    // The result is false when EndBySignal ran during StartRemembered, for example while Setup was
    // open.
    return endingSignal == 0;
}

void StationWindow::OpenBeside()
{
    IdlePump::Instance().AddModeless(this);
    show();
    raise();
    activateWindow();
    // A window shown again while its session still runs keeps that session; only a window without
    // one loads the settings and starts.
    if (!session)
        StartRemembered();
}

void StationWindow::StartRemembered()
{
    // Reading the file again picks up whatever was saved since, and the sound box follows it.
    settings = StationSettings::Load();
    soundCheck->setChecked(settings.sound);
    // Settings without a work list or slots, as on a first start, open Setup at once.
    if (!settings.Complete()) {
        Setup();
        return;
    }
    const CheckedWorkList checked = ReadWorkList(settings.worklist);
    if (!checked.list) {
        // Nothing starts from a list with a bad line; Setup… shows them too.
        QString text = QStringLiteral("The work list was not started: ");
        for (const std::string& error : checked.errors)
            text += QStringLiteral("\n") + ToQt(error);
        Note(text, true);
        // With no session, Tiles() is empty, so this only sizes the window and sets the Tab order
        // of the bottom buttons.
        LayTiles();
        return;
    }
    Start(settings, *checked.list);
}

void StationWindow::Setup()
{
    // RunSetup gives nothing when the dialog was cancelled or its Start found problems.
    const std::optional<std::pair<StationSettings, WorkList>> chosen = RunSetup(settings);
    if (!chosen) {
        // On a cancel a running station is left as it was; only a window with no station says that
        // none runs.
        if (!session)
            Note(QStringLiteral("No station runs: choose a work list and the slots with Setup\u2026"), false);
        return;
    }
    // The question comes only after a valid setup, and a No keeps the old station and its
    // settings; the new ones are not saved.
    if (AnyRun() && !AskStopRuns(QStringLiteral("Runs are in progress in %1. Stop them and start the station with "
                                                "the new settings? Their MDNs stay with their modems.")
                                     .arg(SlotsInRuns())))
        return;
    StationSettings next = chosen->first;
    // The dialog's settings carry the sound value they were given, which may be older than the
    // box, so the box's current state wins.
    next.sound = soundCheck->isChecked();
    Start(next, chosen->second);
}

std::optional<std::pair<StationSettings, WorkList>> StationWindow::RunSetup(const StationSettings& current)
{
    StationSetupDialog dialog(portMap, current, stateDir, this);
    // An unaccepted dialog and one with no list both give nullopt; the settings and the WorkList
    // are copied out before the dialog is destroyed.
    if (dialog.exec() != QDialog::Accepted || !dialog.List())
        return std::nullopt;
    return std::make_pair(dialog.Chosen(), *dialog.List());
}

ClaimWorker::Opener StationWindow::StoreOpener(const std::string& store)
{
    // The lambda captures the store and a copy of stateDir by value and holds no pointer to the
    // window.
    return [store, dir = stateDir] { return OpenClaimStore(store, dir); };
}

std::optional<std::string> StationWindow::AskOperator(const std::string& current)
{
    OperatorDialog dialog(current, this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Name();
}

void StationWindow::SignIn(const std::string& name)
{
    operatorName = name;
    operatorLabel->setText(OperatorText(operatorName));
    // A running station gets the new operator at once; a later Start passes operatorName in the
    // rig's settings.
    if (session)
        session->rig->Station().SetOperator(operatorName);
    // The slots that waited for an operator say so no longer, and start.
    ShowAll();
    // RequestTick asks the idle pump for a step now instead of at its next idle moment.
    IdlePump::Instance().RequestTick();
}

void StationWindow::Start(const StationSettings& chosen, const WorkList& list)
{
    // The old station is taken down completely before the new settings are saved and new tiles are
    // made.
    EndStation();
    settings = chosen;
    // Saved before the rig is built, so the chosen settings are kept even when a label or the
    // serve address fails below.
    settings.Save();
    // The port list is read once and shared by every SlotPlaceFor call in the loop.
    const std::vector<PortEntry> present = portMap.List();
    std::vector<SlotPlace> places;
    std::vector<SlotUi> uis;
    for (const std::string& name : settings.slotPorts) {
        std::string adapter;
        const SlotPlace place = SlotPlaceFor(name, portMap, present, adapter);
        // One port is one slot, however it was remembered.
        if (std::any_of(places.begin(), places.end(),
                        [&](const SlotPlace& added) { return added.StableName() == place.StableName(); }))
            continue;
        places.push_back(place);
        // remembered keeps the name as it was saved, so ShowSlot can look the adapter up again
        // when an absent port appears.
        SlotUi& ui = uis.emplace_back(SlotUi{.remembered = name});
        ui.tile = std::make_unique<SlotTile>(ToQt(place.name), tileArea);
        ui.tile->SetAdapter(ToQt(adapter));
        // Each log window is made without a parent and is owned by its SlotUi.
        ui.log = std::make_unique<SlotLogWindow>(ToQt(place.name));
    }
    StationEvents& events = *this;
    // The rig gets the session password, which is never saved, and an opener factory that makes
    // one opener per store name.
    auto rig = std::make_unique<StationRig>(
        list, places, clock, events,
        StationRig::Settings{.stateDir = stateDir,
                             .store = settings.store,
                             .password = settings.password,
                             .settleMs = settings.settleMs,
                             .scanModemFirst = settings.scanModemFirst,
                             .operatorName = operatorName,
                             .requireOperator = settings.requireOperator,
                             .opener = [this](const std::string& store) { return StoreOpener(store); }});
    session = std::make_unique<StationSession>(std::move(rig), clock);
    StationSession& s = *session;
    // Every rig driver is added to the session's ticks, which OnKickIdle steps.
    for (LoopDriver* driver : s.rig->Drivers())
        s.ticks.Add(*driver);
    // Both callbacks read session when they are called and find the slot by its name; a name that
    // matches no slot does nothing.
    s.labels = std::make_unique<StationLabels>(
        stateDir, StationLabels::Events{.said =
                                            [this](const std::string& slot, const std::string& line) {
                                                for (const auto& held : session->rig->Station().Slots()) {
                                                    if (held->Name() == slot)
                                                        SlotLog(*held, "\n" + line + "\n");
                                                }
                                            },
                                        .changed =
                                            [this](const std::string& slot) {
                                                for (const auto& held : session->rig->Station().Slots()) {
                                                    if (held->Name() == slot)
                                                        ShowSlot(IndexOf(*held));
                                                }
                                            }});
    // Setup checked the label; one that no longer reads prints nothing, and
    // says so.
    std::optional<LabelSetup> label;
    if (!settings.label.empty()) {
        std::string problem;
        label = LoadLabelSetup(settings.label, settings.printer, problem);
        if (!label)
            Note(QStringLiteral("No labels: ") + ToQt(problem), true);
    }
    // Label scanning is switched on only when a label actually loaded, because with none there is
    // nothing to scan.
    s.labels->Configure({label, settings.scanEachLabel && label.has_value()});
    s.labelDriver = std::make_unique<StationLabelsDriver>(*s.labels);
    s.ticks.Add(*s.labelDriver);
    // Serve either fills both s.board and s.shop or leaves both empty, and it returns the notice
    // text.
    const QString serving = Serve();
    // uis was built alongside places and skipped the same duplicates, so index i in slotUi is the
    // rig's slot i.
    s.slotUi = std::move(uis);
    const uint32_t now = clock.GetTickCount();
    for (std::size_t index = 0; index < s.slotUi.size(); ++index) {
        StationSlot& slot = s.rig->Slot(index);
        SlotUi& ui = s.slotUi[index];
        ui.shown = slot.State();
        ui.since = now;
        // Each connection captures the slot's index, and every handler checks it against slotUi
        // again. The tiles, with their connections, go when the session is replaced.
        connect(ui.tile.get(), &SlotTile::Activated, this, [this, index] { OpenLog(index); });
        connect(ui.tile.get(), &SlotTile::StopPressed, this, [this, index] { StopSlot(index); });
        connect(ui.tile.get(), &SlotTile::ReleasePressed, this, [this, index] { ReleaseSlot(index); });
        connect(ui.tile.get(), &SlotTile::ReprovisionPressed, this, [this, index] { ReprovisionSlot(index); });
        connect(ui.tile.get(), &SlotTile::Scanned, this,
                [this, index](const QString& code) { ScanSlot(index, code.toStdString()); });
        // The lambda holds a reference to the slot; EndStation destroys the logs with the session
        // before the rig and its slots.
        ui.log->currentMdn = [&slot] {
            const SlotView view = slot.View();
            return view.entry ? view.entry->mdn : std::string();
        };
    }
    listLabel->setText(QStringLiteral("Work list: ") + ToQt(list.path));
    storeLabel->setText(QStringLiteral("Claim store: ") + ToQt(StoreDisplayName(settings.store, stateDir)));
    if (!label || settings.label.empty())
        Note(serving, !serving.isEmpty() && !s.shop);
    LayTiles();
    // startTick is taken just before Begin, and every time given to the feed is counted from it.
    s.startTick = clock.GetTickCount();
    s.rig->Begin();
    ShowOnBoard();
    ShowAll();
    ShowCounts();
}

std::vector<SlotTile*> StationWindow::Tiles() const
{
    std::vector<SlotTile*> tiles;
    if (session) {
        for (const SlotUi& slot : session->slotUi)
            tiles.push_back(slot.tile.get());
    }
    return tiles;
}

void StationWindow::LayTiles()
{
    const std::vector<SlotTile*> tiles = Tiles();
    // Tile i goes to row i / columns and column i % columns; for example, 5 tiles in 3 columns
    // fill (0,0), (0,1), (0,2), (1,0) and (1,1).
    const int columns = ColumnsFor(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i)
        tileGrid->addWidget(tiles[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    // The Tab order follows the tiles as they read, each with its buttons.
    QWidget* previous = nullptr;
    for (SlotTile* tile : tiles) {
        if (previous)
            setTabOrder(previous, tile);
        setTabOrder(tile, tile->stopButton);
        setTabOrder(tile->stopButton, tile->releaseButton);
        setTabOrder(tile->releaseButton, tile->reprovisionButton);
        previous = tile->reprovisionButton;
    }
    // With no tiles, the Tab chain starts at the sound box and focus is left where it is.
    if (previous) {
        setTabOrder(previous, soundCheck);
        tiles.front()->setFocus();
    }
    setTabOrder(soundCheck, setupButton);
    setTabOrder(setupButton, closeButton);

    // As large as the tiles want, within the screen.
    tileArea->adjustSize();
    // The window's hint holds the scroll area's, which Qt caps at a few
    // hundred pixels; the tiles want theirs.
    // Room for a scroll bar's width besides, so that wrapped lines a little
    // longer than the hint guessed bring none.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    // The extra room is what the tiles want beyond the scroll area's hint, plus a scroll bar each
    // way, and it is never negative. For example, tiles hinting 900×600 against a 300×200 hint
    // with 15-pixel bars add 615×415.
    const QSize more = (tileArea->sizeHint() - scroll->sizeHint() + QSize(bar, bar)).expandedTo(QSize(0, 0));
    QSize wanted = sizeHint() + more;
    if (QScreen* where = screen()) {
        const QRect area = where->availableGeometry();
        // The size is capped at nine tenths of the screen's free area, and the scroll area takes
        // up whatever is left over.
        wanted = wanted.boundedTo(area.size() * 9 / 10);
        resize(wanted);
        // rect() is the window's own rectangle, so this puts the window's centre on the area's
        // centre.
        move(area.center() - rect().center());
    } else {
        resize(wanted);
    }
}

void StationWindow::EndStation()
{
    if (!session)
        return;
    // While ending is set, SlotRunEnded plays no sound for the runs that Shutdown ends.
    ending = true;
    // Every run stopped as Stop does and recorded; the claims stay as they
    // are in the store, so the same modem gets its MDN back.
    session->rig->Station().Shutdown();
    for (const auto& slot : session->rig->Station().Slots())
        session->console.EndLog(slot->Name());
    // The tiles, logs and ticks go before the drivers they show and step.
    std::unique_ptr<StationRig> rig = std::move(session->rig);
    session.reset();
    // TakeDown hands back the claim worker, which outlives the rig; its destruction runs on a
    // thread kept in retiring and joined by the destructor.
    std::unique_ptr<ClaimWorker> worker = rig->TakeDown();
    rig.reset();
    // With the session gone no tile is timed, so the second timer stops too.
    clockTimer.stop();
    retiring.emplace_back([store = std::move(worker)]() mutable { store.reset(); });
    ending = false;
}

ProvisioningStation* StationWindow::Station()
{
    return session ? &session->rig->Station() : nullptr;
}

SlotLogWindow* StationWindow::LogOf(std::size_t index)
{
    // Gives nullptr when there is no session or when the index is past the tiles, for example a
    // tile signal that arrives after a restart with fewer slots.
    return session && index < session->slotUi.size() ? session->slotUi[index].log.get() : nullptr;
}

bool StationWindow::AnyRun() const
{
    return session && session->rig->Station().AnyRun();
}

QString StationWindow::SlotsInRuns() const
{
    QStringList names;
    if (session) {
        for (const auto& slot : session->rig->Station().Slots()) {
            if (slot->InRun())
                names << ToQt(slot->Name());
        }
    }
    // The names are joined with ", " and the result is empty when there is no session or no run.
    return names.join(QStringLiteral(", "));
}

void StationWindow::OnKickIdle()
{
    if (!session)
        return;
    session->ticks.Step();
    // A step or a wait that began shows at once, as in the main window.
    ShowAll();
}

void StationWindow::OnCancel()
{
    if (AnyRun()) {
        const QString question = QStringLiteral("Runs are in progress in %1. Stop them and close the station? Their "
                                                "MDNs stay with their modems.")
                                     .arg(SlotsInRuns());
        // A signal that arrived while the question was open has already ended the station and the
        // dialog, so nothing more is done here.
        if (!AskStopRuns(question) || endingSignal != 0)
            return;
    }
    EndStation();
    EndDialog(IDCANCEL);
}

void StationWindow::keyPressEvent(QKeyEvent* e)
{
    // While a run is going, the Cancel key (Escape) is swallowed so a stray key press cannot close
    // the station; Close still asks.
    if (AnyRun() && e->matches(QKeySequence::Cancel)) {
        e->accept();
        return;
    }
    Dialog::keyPressEvent(e);
}

void StationWindow::EndBySignal(int signal)
{
    // A second signal that arrives while the first is being handled is ignored.
    if (endingSignal != 0)
        return;
    // Set before EndStation, so OnInitDialog and OnCancel can see that the window is ending.
    endingSignal = signal;
    EndStation();
    // A question or a setup open on top closes first.
    CloseWhatIsOpenOnTop();
    EndDialog(IDCANCEL);
}

// Enter, like Escape, answers No: the runs and the claims stay as they are.
bool StationWindow::AskYesNo(const QString& question)
{
    QMessageBox box(QMessageBox::Question, QGuiApplication::applicationDisplayName(), question,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool StationWindow::AskStopRuns(const QString& question)
{
    return AskYesNo(question);
}

bool StationWindow::AskRelease(const QString& question)
{
    return AskYesNo(question);
}

bool StationWindow::AskReprovision(const QString& question)
{
    return AskYesNo(question);
}

void StationWindow::Sound()
{
    QApplication::beep();
}

// --- what the station says ---------------------------------------------------

std::size_t StationWindow::IndexOf(const StationSlot& slot) const
{
    const auto& all = session->rig->Station().Slots();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].get() == &slot)
            return i;
    }
    // A slot that is not found gives size(), one past the end, which each caller's bounds check
    // treats as no tile.
    return all.size();
}

void StationWindow::SlotLog(const StationSlot& slot, const std::string& shown)
{
    const std::size_t index = IndexOf(slot);
    if (index < session->slotUi.size())
        session->slotUi[index].log->AppendText(shown);
    // The console gets every line, even for a slot that has no tile.
    session->console.Log(slot.Name(), shown);
}

void StationWindow::SlotChanged(const StationSlot& slot)
{
    // The board gets the slot's view only while a shop page is being served.
    if (session && session->feed.board != nullptr && IndexOf(slot) < session->slotUi.size())
        session->feed.SlotShown(slot.Name(), session->rig->Slot(IndexOf(slot)).View());
    if (session)
        session->feed.SlotChanged(slot);
    // A new modem, or none: the last one's label is history.
    if (slot.State() != SlotState::Passed && session->labels)
        session->labels->Clear(slot.Name());
    ShowSlot(IndexOf(slot));
    // A slot that wants a modem scan takes focus to its tile, so the scanner's input lands there.
    if (slot.WantsModemScan())
        FocusScanAsked(IndexOf(slot));
}

void StationWindow::SlotRecordWritten(const StationSlot& slot, const RunRecord& record, const std::string& problem)
{
    if (session->labels)
        session->labels->RecordWritten(slot.Name(), record, problem);
}

void StationWindow::SlotRunEvent(const StationSlot& slot, const ProvisioningEvent& event)
{
    // Event times are made relative to startTick, so the feed counts from the station's start.
    if (session)
        session->feed.RunEvent(slot.Name(), EventTick(event, clock.GetTickCount()) - session->startTick, event);
}

void StationWindow::SlotRunEnded(const StationSlot& slot, const RunRecord& record)
{
    session->console.EndLog(slot.Name());
    session->feed.RunEnded(slot.Name(), clock.GetTickCount() - session->startTick, record, WallNow());
    // No sound for runs that EndStation's shutdown ends.
    if (!ending && soundCheck->isChecked())
        Sound();
    ShowSlot(IndexOf(slot));
    ShowCounts();
}

void StationWindow::ListImported(const StoreResult<ImportReport>& result)
{
    if (!result.Ok()) {
        const StoreError& error = result.Error();
        QString text = QStringLiteral("The work list could not be brought into the claim store: ") + ToQt(error.text);
        // The ~/.pgpass hint is added only for a server store with no session password and an
        // error whose text mentions a password.
        if (IsServerStore(settings.store) && settings.password.empty() &&
            error.text.find("password") != std::string::npos)
            text += QStringLiteral(" (the password goes in ~/.pgpass, or in Setup\u2026 for this session)");
        Note(text, true);
        // notBroughtIn replaces the counts line's "Bringing the work list in…": Unavailable reads
        // as a failed connection, and any other kind reads as a refusal.
        session->notBroughtIn = error.kind == StoreError::Kind::Unavailable
                                    ? QStringLiteral("Could not connect to the claim store")
                                    : QStringLiteral("The claim store did not take the work list");
        ShowCounts();
        return;
    }
    const ImportReport& report = result.Value();
    // A successful import with no MDNs from another list leaves the note as it is.
    if (report.elsewhere.empty())
        return;
    std::string which;
    for (const std::string& entry : report.elsewhere)
        which += (which.empty() ? "" : ", ") + entry;
    Note(QStringLiteral("%1 MDN(s) of another work list, never handed out from this one: %2")
             .arg(report.elsewhere.size())
             .arg(ToQt(which)),
         false);
}

void StationWindow::CountsChanged(const ListCounts& counts)
{
    if (session)
        session->feed.Counts(counts);
    ShowCounts();
}

QString StationWindow::Serve()
{
    StationSession& s = *session;
    if (settings.serve.empty())
        return QString();
    // Setup checked the address; a remembered one that no longer reads is
    // said, and nothing is served.
    std::string problem;
    const std::optional<ServeAddress> where = ParseServeAddress(settings.serve, problem);
    if (where) {
        // The board begins with TodaysRuns from the state folder, so the page shows the day's runs
        // so far.
        s.board.emplace(BenchName());
        s.board->Begin(TodaysRuns(stateDir));
        s.shop = std::make_unique<ShopServer>(clock, *s.board,
                                              ShopServer::Settings{.where = *where,
                                                                   .hosts = {},
                                                                   .stateDir = stateDir,
                                                                   .store = settings.store},
                                              [] { return false; });
        // Start's text is empty on success; any other text takes the same path as an address that
        // does not parse.
        problem = s.shop->Start();
    }
    // On failure the board and the shop are both dropped and feed.board stays null, so SlotChanged
    // and ShowOnBoard skip the board.
    if (!problem.empty()) {
        s.shop.reset();
        s.board.reset();
        const std::string text = "The shop's page is not served: " + problem;
        s.console.Err(text);
        return ToQt(text);
    }
    s.feed.board = &*s.board;
    // refresh sends every slot's view to the board again whenever the shop asks for it.
    s.shop->refresh = [this] { ShowOnBoard(); };
    for (LoopDriver* driver : s.shop->Drivers())
        s.ticks.Add(*driver);
    const std::string text = ServeNotice(*where, s.shop->Port(), "Setup's \"Serve the shop's page on\"");
    s.console.Err(text);
    return ToQt(text);
}

void StationWindow::ShowOnBoard()
{
    if (!session || session->feed.board == nullptr)
        return;
    for (std::size_t index = 0; index < session->slotUi.size(); ++index) {
        StationSlot& slot = session->rig->Slot(index);
        session->feed.SlotShown(slot.Name(), slot.View());
    }
}

// --- showing it --------------------------------------------------------------

void StationWindow::ShowSlot(std::size_t index)
{
    if (!session || index >= session->slotUi.size())
        return;
    SlotUi& ui = session->slotUi[index];
    StationSlot& slot = session->rig->Slot(index);
    const SlotView view = slot.View();
    const uint32_t now = clock.GetTickCount();
    // ClockRestarts decides from the old and new states whether the elapsed time counts from now
    // again.
    if (ClockRestarts(ui.shown, view.state))
        ui.since = now;
    // Only a change from NoPort to a present state reads the port list again, looking the adapter
    // up by the name as it was saved.
    if (ui.shown == SlotState::NoPort && view.state != SlotState::NoPort) {
        // The adapter came: the port list says what it is now.
        std::string adapter;
        SlotPlaceFor(ui.remembered, portMap, portMap.List(), adapter);
        ui.tile->SetAdapter(ToQt(adapter));
    }
    ui.shown = view.state;
    const SlotFace face = FaceOf(view);
    ui.timed = face.timed;
    const QString elapsed = face.timed ? ToQt(ElapsedText(TicksSince(now, ui.since))) : QString();
    ui.tile->Show(face, view.permille, elapsed, slot.InRun(), Releasable(view, slot.InRun()));
    ui.tile->ShowReprovisionable(Reprovisionable(view));
    if (session->labels) {
        using State = StationLabels::SlotLabel::State;
        const StationLabels::SlotLabel label = session->labels->Of(slot.Name());
        // A label that was not printed, or whose scan did not match, is shown as a problem.
        ui.tile->ShowLabel(ToQt(label.text), label.state == State::NotPrinted || label.state == State::ScanMismatch);
        if (label.state == State::ScanWanted)
            FocusScanAsked(index);
    }
    // The timer runs while any tile shows elapsed time, and it stops when the last timed tile
    // stops.
    const bool anyTimed =
        std::any_of(session->slotUi.begin(), session->slotUi.end(), [](const SlotUi& other) { return other.timed; });
    if (anyTimed && !clockTimer.isActive())
        clockTimer.start();
    else if (!anyTimed)
        clockTimer.stop();
}

void StationWindow::ShowAll()
{
    for (std::size_t i = 0; session && i < session->slotUi.size(); ++i)
        ShowSlot(i);
}

void StationWindow::ShowCounts()
{
    ProvisioningStation* station = Station();
    // Three texts are possible: nothing with no station, the import's failure or "Bringing…"
    // before counts exist, and otherwise CountsText.
    if (!station || !station->Counts()) {
        QString text;
        if (station)
            text = session->notBroughtIn.isEmpty() ? QStringLiteral("Bringing the work list in\u2026")
                                                   : session->notBroughtIn;
        countsLabel->setText(text);
        return;
    }
    QString text = ToQt(CountsText(*station->Counts()));
    if (station->Done())
        text += QStringLiteral(" \u2014 every entry is used");
    countsLabel->setText(text);
}

void StationWindow::Note(const QString& text, bool problem)
{
    // The note starts from the window's palette each time, so a plain note that follows a problem
    // is not left red.
    QPalette colours = palette();
    if (problem)
        colours.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    noteLabel->setPalette(colours);
    noteLabel->setText(text);
    noteLabel->setVisible(!text.isEmpty());
}

// --- the operator -------------------------------------------------------------

void StationWindow::OpenLog(std::size_t index)
{
    SlotLogWindow* log = LogOf(index);
    if (!log)
        return;
    log->show();
    log->raise();
    log->activateWindow();
}

void StationWindow::StopSlot(std::size_t index)
{
    if (!session || index >= session->slotUi.size())
        return;
    session->rig->Slot(index).StopRun();
    session->ticks.Poke(session->rig->SlotDriver(index));
    ShowSlot(index);
}

void StationWindow::ReleaseSlot(std::size_t index)
{
    if (!session || index >= session->slotUi.size())
        return;
    StationSlot& slot = session->rig->Slot(index);
    const SlotView view = slot.View();
    if (!Releasable(view, slot.InRun()))
        return;
    // The entry is copied before the question, because the slot can change while the question box
    // is open.
    const Entry entry = *view.entry;
    // session is checked again because a signal during the question may have ended the station.
    if (!AskRelease(ToQt(ReleaseQuestion(slot.Name(), entry))) || !session)
        return;
    // The release finishes later, and the QPointer makes the callback do nothing if the window is
    // gone by then.
    QPointer<StationWindow> window(this);
    session->rig->Station().Release(entry.mdn, [window, mdn = entry.mdn](StoreResult<Entry> result) {
        if (!window)
            return;
        if (result.Ok())
            window->Note(ToQt(ReleasedText(result.Value())), false);
        else
            window->Note(ToQt("MDN " + mdn + " was not released: " + result.Error().text), true);
    });
}

void StationWindow::ReprovisionSlot(std::size_t index)
{
    if (!session || index >= session->slotUi.size())
        return;
    StationSlot& slot = session->rig->Slot(index);
    const SlotView view = slot.View();
    if (!Reprovisionable(view))
        return;
    if (!AskReprovision(ToQt(ReprovisionQuestion(slot.Name(), view))) || !session ||
        index >= session->slotUi.size())
        return;
    // The station may have started again, the modem gone or another come,
    // while the question was open.
    StationSlot& asked = session->rig->Slot(index);
    // The serial is compared with the view the question showed, so a different modem put in
    // meanwhile is not reprovisioned.
    if (asked.View().serial != view.serial || !asked.Reprovision())
        return;
    session->ticks.Poke(session->rig->SlotDriver(index));
    ShowSlot(index);
}

void StationWindow::FocusScanAsked(std::size_t index)
{
    if (!session || index >= session->slotUi.size())
        return;
    SlotTile* tile = session->slotUi[index].tile.get();
    // Not from under a question or the setup.
    QWidget* modal = QApplication::activeModalWidget();
    // Focus moves only when no other modal widget is active, so a scan cannot pull focus out from
    // under a question or Setup.
    if (!tile->hasFocus() && (modal == nullptr || modal == this))
        tile->setFocus(Qt::OtherFocusReason);
}

void StationWindow::ScanSlot(std::size_t index, const std::string& code)
{
    if (!session || index >= session->slotUi.size())
        return;
    StationSlot& slot = session->rig->Slot(index);
    // A scan goes to the labels first. If they do not take it and the station scans modems first,
    // it goes to the slot; otherwise it is noted as ignored.
    if (session->labels && session->labels->LabelScan(slot.Name(), code)) {
        ShowSlot(index);
        return;
    }
    if (settings.scanModemFirst) {
        slot.Scanned(code);
        session->ticks.Poke(session->rig->SlotDriver(index));
        ShowSlot(index);
        return;
    }
    Note(ToQt("Scan " + code + " in " + slot.Name() + " ignored: the slot waits for no scan"), false);
}
