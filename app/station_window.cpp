#include "app/station_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include <unistd.h>

#include "app/driver_ticks.h"
#include "app/result_banner.h"
#include "log/console.h"
#include "station/station_drivers.h"
#include "link/port_map.h"
#include "link/serial_port.h"
#include "platform/clock.h"
#include "platform/frame_pacer.h"
#include "platform/idle_pump.h"
#include "records/record_store.h"
#include "station/store_choice.h"

namespace {

QString ToQt(const std::string& text)
{
    return QString::fromStdString(text);
}

// `font` `factor` times as large: type that reads from a metre away.
QFont Scaled(QFont font, double factor, bool bold = false)
{
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * factor)));
    font.setBold(bold);
    return font;
}

// The look of a tile's word: a run's end as the main window shows it; the
// operator's attention in amber with a warning; the rest in the window's
// colour without an icon.
ResultLook LookOfTone(SlotTone tone)
{
    switch (tone) {
    case SlotTone::Pass:
        return LookOf(RunProgress::Ending::Success);
    case SlotTone::Fail:
        return LookOf(RunProgress::Ending::Failed);
    case SlotTone::Stopped:
        return LookOf(RunProgress::Ending::Stopped);
    case SlotTone::Attention:
        return {QColor(0x8a, 0x4b, 0x00), true, QStyle::SP_MessageBoxWarning, "dialog-warning"};
    case SlotTone::Busy:
    case SlotTone::Quiet:
        break;
    }
    return {};
}

// A button whose caption has the style's margin on both sides, also where a
// layout gives it no more than it asks for.
void Roomy(QPushButton* button)
{
    const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 3 * margin);
}

// Columns for `n` tiles: a row of up to three, then a square-ish grid.
int ColumnsFor(std::size_t n)
{
    if (n <= 3)
        return static_cast<int>(std::max<std::size_t>(n, 1));
    return std::min(4, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))));
}

}  // namespace

// --- a slot's tile ------------------------------------------------------------

SlotTile::SlotTile(const QString& slotName, QWidget* parent) : QFrame(parent), name(slotName)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    setLineWidth(2);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Click, or press Enter, for this slot's log"));
    const QFont base = QApplication::font();
    setFont(Scaled(base, 1.5));

    nameLabel = new QLabel(name, this);
    nameLabel->setFont(Scaled(base, 2.0, true));
    nameLabel->setTextFormat(Qt::PlainText);
    elapsedLabel = new QLabel(this);
    elapsedLabel->setFont(Scaled(base, 2.0));
    elapsedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    elapsedLabel->setAccessibleName(QStringLiteral("Time in this state"));
    adapterLabel = new QLabel(this);
    adapterLabel->setFont(Scaled(base, 1.15));
    adapterLabel->setWordWrap(true);
    adapterLabel->setTextFormat(Qt::PlainText);
    banner = new ResultBanner(this);
    banner->text->setFont(Scaled(base, 2.4, true));
    const int side = banner->text->fontMetrics().height();
    banner->SetIconSide(side, side / 3);
    textLabel = new QLabel(this);
    textLabel->setWordWrap(true);
    textLabel->setTextFormat(Qt::PlainText);  // a modem's reply is no markup
    bar = new QProgressBar(this);
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("Run progress"));
    detailsLabel = new QLabel(this);
    detailsLabel->setFont(Scaled(base, 1.15));
    detailsLabel->setWordWrap(true);
    detailsLabel->setTextFormat(Qt::PlainText);
    stopButton = new QPushButton(QStringLiteral("Stop"), this);
    releaseButton = new QPushButton(QStringLiteral("Release\u2026"), this);
    reprovisionButton = new QPushButton(QStringLiteral("Provision again\u2026"), this);
    for (QPushButton* button : {stopButton, releaseButton, reprovisionButton}) {
        button->setAutoDefault(false);
        button->setFont(Scaled(base, 1.3));
        Roomy(button);
    }
    stopButton->setAccessibleName(QStringLiteral("Stop the run in ") + name);
    releaseButton->setAccessibleName(QStringLiteral("Release the MDN of ") + name);
    reprovisionButton->setAccessibleName(QStringLiteral("Provision the modem in ") + name + QStringLiteral(" again"));
    reprovisionButton->setEnabled(false);
    setMinimumWidth(textLabel->fontMetrics().averageCharWidth() * 34);
    // Room for the longest line and particulars a slot shows (a failure
    // with the modem's reply wraps to three lines) from the start: a tile
    // that grows later would push its neighbours out of the window.
    textLabel->setMinimumHeight(3 * textLabel->fontMetrics().lineSpacing());
    detailsLabel->setMinimumHeight(3 * detailsLabel->fontMetrics().lineSpacing());
    textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detailsLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy keep = detailsLabel->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    detailsLabel->setSizePolicy(keep);

    auto* top = new QHBoxLayout;
    top->addWidget(nameLabel, 1);
    top->addWidget(elapsedLabel);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(stopButton);
    actions->addWidget(releaseButton);
    actions->addWidget(reprovisionButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(adapterLabel);
    layout->addWidget(banner);
    layout->addWidget(textLabel);
    layout->addWidget(bar);
    layout->addWidget(detailsLabel);
    layout->addStretch(1);
    layout->addLayout(actions);
    setTabOrder(this, stopButton);
    setTabOrder(stopButton, releaseButton);
    setTabOrder(releaseButton, reprovisionButton);

    connect(stopButton, &QPushButton::clicked, this, &SlotTile::StopPressed);
    connect(releaseButton, &QPushButton::clicked, this, &SlotTile::ReleasePressed);
    connect(reprovisionButton, &QPushButton::clicked, this, &SlotTile::ReprovisionPressed);
}

void SlotTile::SetAdapter(const QString& adapter)
{
    adapterLabel->setText(adapter);
}

void SlotTile::Show(const SlotFace& face, int permille, const QString& elapsed, bool stoppable, bool releasable)
{
    const QString word = ToQt(face.word);
    const QString text = ToQt(face.text);
    const QString details = ToQt(face.details);
    // Shown at every tick: only what changed is redrawn and told to a
    // screen reader.
    if (word != banner->text->text() || face.tone != tone) {
        tone = face.tone;
        banner->Show(word, QString(), LookOfTone(face.tone));
    }
    textLabel->setText(text);
    detailsLabel->setText(details);
    detailsLabel->setVisible(!details.isEmpty());
    elapsedLabel->setText(elapsed);
    SetBarValue(*bar, std::clamp(permille, 0, 1000));
    stopButton->setEnabled(stoppable);
    releaseButton->setEnabled(releasable);
    const QString heard = name + QStringLiteral(": ") + word;
    const QString described = details.isEmpty() ? text : text + QStringLiteral(". ") + details;
    if (accessibleName() != heard)
        setAccessibleName(heard);
    if (accessibleDescription() != described)
        setAccessibleDescription(described);
}

void SlotTile::ShowReprovisionable(bool reprovisionable)
{
    reprovisionButton->setEnabled(reprovisionable);
}

void SlotTile::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        e->accept();
        emit Activated();
        return;
    }
    QFrame::mouseReleaseEvent(e);
}

void SlotTile::keyPressEvent(QKeyEvent* e)
{
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        e->accept();
        emit Activated();
        return;
    default:
        QFrame::keyPressEvent(e);
    }
}

void SlotTile::focusInEvent(QFocusEvent* e)
{
    QFrame::focusInEvent(e);
    // The focus shows as a thick frame, seen from the bench too.
    setLineWidth(5);
}

void SlotTile::focusOutEvent(QFocusEvent* e)
{
    QFrame::focusOutEvent(e);
    setLineWidth(2);
}

SlotLogWindow::SlotLogWindow(const QString& slot)
{
    setWindowFlags(Qt::Window);
    setWindowTitle(slot + QStringLiteral(" \u2014 Log"));
    setAccessibleName(slot + QStringLiteral(" log"));
    // The station writes each line to standard error after its slot's name.
    copyToDebugOutput = false;
    resize(760, 520);
}

// --- the station -------------------------------------------------------------

struct StationWindow::Session {
    explicit Session(Clock& clock) : ticks(clock) {}

    std::unique_ptr<ClaimWorker> worker;
    std::vector<std::unique_ptr<SerialPort>> ports;
    std::unique_ptr<ProvisioningStation> station;
    // The drivers' end, which the window does not take: it shows the
    // station until it is closed.
    bool ended = false;
    std::unique_ptr<StationStoreDriver> storeDriver;
    std::vector<std::unique_ptr<StationSlotDriver>> slotDrivers;
    DriverTicks ticks;
    std::vector<std::unique_ptr<SlotLogWindow>> logs;
    std::vector<std::string> names;    // as remembered, for the adapter's description
    std::vector<SlotState> shown;      // the state each tile shows
    std::vector<uint32_t> since;       // when its clock began
    std::vector<bool> timed;
    // Why the list is not in the store, for the counts' place; empty while
    // it is brought in, and once it is.
    QString notBroughtIn;
    // Standard error: each log line after "[COMn] ", as the command line's.
    Console console{Console::Options{.errFd = 2, .prefix = true, .terminal = ::isatty(2) == 1}};
};

StationWindow::StationWindow(PortMap* map, Clock* givenClock, std::string dir, QWidget* parent)
    : Dialog(parent),
      portMap(map ? *map : PortMap::Instance()),
      clock(givenClock ? *givenClock : SystemClock::Instance()),
      stateDir(dir.empty() ? StateDir() : std::move(dir))
{
    BuildFace();
    clockTimer.setInterval(1000);
    connect(&clockTimer, &QTimer::timeout, this, [this] { ShowAll(); });
}

StationWindow::~StationWindow()
{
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

    tileArea = new QWidget;
    tileGrid = new QGridLayout(tileArea);
    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(tileArea);
    scroll->setFrameShape(QFrame::NoFrame);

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

    connect(soundCheck, &QCheckBox::toggled, this, [this](bool on) {
        settings.sound = on;
        settings.Save();
    });
    connect(setupButton, &QPushButton::clicked, this, [this] { Setup(); });
    connect(closeButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

bool StationWindow::OnInitDialog()
{
    Dialog::OnInitDialog();
    StartRemembered();
    return endingSignal == 0;
}

void StationWindow::OpenBeside()
{
    IdlePump::Instance().AddModeless(this);
    show();
    raise();
    activateWindow();
    if (!session)
        StartRemembered();
}

void StationWindow::StartRemembered()
{
    settings = StationSettings::Load();
    soundCheck->setChecked(settings.sound);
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
        LayTiles();
        return;
    }
    Start(settings, *checked.list);
}

void StationWindow::Setup()
{
    const std::optional<std::pair<StationSettings, WorkList>> chosen = RunSetup(settings);
    if (!chosen) {
        if (!session)
            Note(QStringLiteral("No station runs: choose a work list and the slots with Setup\u2026"), false);
        return;
    }
    if (AnyRun() && !AskStopRuns(QStringLiteral("Runs are in progress in %1. Stop them and start the station with "
                                                "the new settings? Their MDNs stay with their modems.")
                                     .arg(SlotsInRuns())))
        return;
    StationSettings next = chosen->first;
    next.sound = soundCheck->isChecked();
    Start(next, chosen->second);
}

std::optional<std::pair<StationSettings, WorkList>> StationWindow::RunSetup(const StationSettings& current)
{
    StationSetupDialog dialog(portMap, current, stateDir, this);
    if (dialog.exec() != QDialog::Accepted || !dialog.List())
        return std::nullopt;
    return std::make_pair(dialog.Chosen(), *dialog.List());
}

ClaimWorker::Opener StationWindow::StoreOpener(const std::string& store)
{
    return [store, dir = stateDir] { return OpenClaimStore(store, dir); };
}

void StationWindow::Start(const StationSettings& chosen, const WorkList& list)
{
    EndStation();
    settings = chosen;
    settings.Save();
    session = std::make_unique<Session>(clock);
    Session& s = *session;
    // The session's password reaches libpq, and nothing else.
    s.worker = std::make_unique<ClaimWorker>(StoreOpener(StoreUrlWithPassword(settings.store, settings.password)));
    StationEvents& events = *this;
    s.station = std::make_unique<ProvisioningStation>(list, *s.worker, clock, stateDir, events,
                                                      ProvisioningStation::Settings{.settleMs = settings.settleMs});
    s.storeDriver = std::make_unique<StationStoreDriver>(*s.worker, *s.station, s.ended);
    s.ticks.Add(*s.storeDriver);
    const std::vector<PortEntry> present = portMap.List();
    const uint32_t now = clock.GetTickCount();
    for (const std::string& name : settings.slotPorts) {
        std::string adapter;
        const SlotPlace place = SlotPlaceFor(name, present, adapter);
        // One port is one slot, however it was remembered.
        const auto& added = s.station->Slots();
        if (std::any_of(added.begin(), added.end(),
                        [&](const auto& slot) { return slot->Place().stableName == place.stableName; }))
            continue;
        s.ports.push_back(std::make_unique<SerialPort>());
        StationSlot& slot = s.station->AddSlot(place, *s.ports.back());
        s.slotDrivers.push_back(std::make_unique<StationSlotDriver>(slot, *s.station, s.ended));
        s.ticks.Add(*s.slotDrivers.back());
        s.names.push_back(name);
        s.shown.push_back(slot.State());
        s.since.push_back(now);
        s.timed.push_back(false);
        const std::size_t index = tiles.size();
        auto* tile = new SlotTile(ToQt(place.name), tileArea);
        tile->SetAdapter(ToQt(adapter));
        connect(tile, &SlotTile::Activated, this, [this, index] { OpenLog(index); });
        connect(tile, &SlotTile::StopPressed, this, [this, index] { StopSlot(index); });
        connect(tile, &SlotTile::ReleasePressed, this, [this, index] { ReleaseSlot(index); });
        connect(tile, &SlotTile::ReprovisionPressed, this, [this, index] { ReprovisionSlot(index); });
        tiles.push_back(tile);
        s.logs.push_back(std::make_unique<SlotLogWindow>(ToQt(place.name)));
        s.logs.back()->currentMdn = [&slot] {
            const SlotView view = slot.View();
            return view.entry ? view.entry->mdn : std::string();
        };
    }
    listLabel->setText(QStringLiteral("Work list: ") + ToQt(list.path));
    storeLabel->setText(QStringLiteral("Claim store: ") + ToQt(StoreDisplayName(settings.store, stateDir)));
    Note(QString(), false);
    LayTiles();
    s.station->Begin();
    ShowAll();
    ShowCounts();
}

void StationWindow::LayTiles()
{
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
    const QSize more = (tileArea->sizeHint() - scroll->sizeHint() + QSize(bar, bar)).expandedTo(QSize(0, 0));
    QSize wanted = sizeHint() + more;
    if (QScreen* where = screen()) {
        const QRect area = where->availableGeometry();
        wanted = wanted.boundedTo(area.size() * 9 / 10);
        resize(wanted);
        move(area.center() - rect().center());
    } else {
        resize(wanted);
    }
}

void StationWindow::EndStation()
{
    if (!session)
        return;
    ending = true;
    // Every run stopped as Stop does and recorded; the claims stay as they
    // are in the store, so the same modem gets its MDN back.
    session->station->Shutdown();
    for (const auto& slot : session->station->Slots())
        session->console.EndLog(slot->Name());
    std::unique_ptr<ClaimWorker> worker = std::move(session->worker);
    session.reset();
    for (SlotTile* tile : tiles)
        delete tile;
    tiles.clear();
    clockTimer.stop();
    retiring.emplace_back([store = std::move(worker)]() mutable { store.reset(); });
    ending = false;
}

ProvisioningStation* StationWindow::Station()
{
    return session ? session->station.get() : nullptr;
}

SlotLogWindow* StationWindow::LogOf(std::size_t index)
{
    return session && index < session->logs.size() ? session->logs[index].get() : nullptr;
}

bool StationWindow::AnyRun() const
{
    return session && session->station->AnyRun();
}

QString StationWindow::SlotsInRuns() const
{
    QStringList names;
    if (session) {
        for (const auto& slot : session->station->Slots()) {
            if (slot->InRun())
                names << ToQt(slot->Name());
        }
    }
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
        if (!AskStopRuns(question) || endingSignal != 0)
            return;
    }
    EndStation();
    EndDialog(IDCANCEL);
}

void StationWindow::keyPressEvent(QKeyEvent* e)
{
    if (AnyRun() && e->matches(QKeySequence::Cancel)) {
        e->accept();
        return;
    }
    Dialog::keyPressEvent(e);
}

void StationWindow::EndBySignal(int signal)
{
    if (endingSignal != 0)
        return;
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
    const auto& all = session->station->Slots();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].get() == &slot)
            return i;
    }
    return all.size();
}

void StationWindow::SlotLog(const StationSlot& slot, const std::string& shown)
{
    const std::size_t index = IndexOf(slot);
    if (index < session->logs.size())
        session->logs[index]->AppendText(shown);
    session->console.Log(slot.Name(), shown);
}

void StationWindow::SlotChanged(const StationSlot& slot)
{
    ShowSlot(IndexOf(slot));
}

void StationWindow::SlotRunEnded(const StationSlot& slot, const RunRecord&)
{
    session->console.EndLog(slot.Name());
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
        if (IsServerStore(settings.store) && settings.password.empty() &&
            error.text.find("password") != std::string::npos)
            text += QStringLiteral(" (the password goes in ~/.pgpass, or in Setup\u2026 for this session)");
        Note(text, true);
        session->notBroughtIn = error.kind == StoreError::Kind::Unavailable
                                    ? QStringLiteral("Could not connect to the claim store")
                                    : QStringLiteral("The claim store did not take the work list");
        ShowCounts();
        return;
    }
    const ImportReport& report = result.Value();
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

void StationWindow::CountsChanged(const ListCounts&)
{
    ShowCounts();
}

// --- showing it --------------------------------------------------------------

void StationWindow::ShowSlot(std::size_t index)
{
    if (!session || index >= tiles.size())
        return;
    Session& s = *session;
    StationSlot& slot = *s.station->Slots()[index];
    const SlotView view = slot.View();
    const uint32_t now = clock.GetTickCount();
    if (ClockRestarts(s.shown[index], view.state))
        s.since[index] = now;
    if (s.shown[index] == SlotState::NoPort && view.state != SlotState::NoPort) {
        // The adapter came: the port list says what it is now.
        std::string adapter;
        SlotPlaceFor(s.names[index], portMap.List(), adapter);
        tiles[index]->SetAdapter(ToQt(adapter));
    }
    s.shown[index] = view.state;
    const SlotFace face = FaceOf(view);
    s.timed[index] = face.timed;
    const QString elapsed = face.timed ? ToQt(ElapsedText(TicksSince(now, s.since[index]))) : QString();
    tiles[index]->Show(face, view.permille, elapsed, slot.InRun(), Releasable(view, slot.InRun()));
    tiles[index]->ShowReprovisionable(Reprovisionable(view));
    const bool anyTimed = std::find(s.timed.begin(), s.timed.end(), true) != s.timed.end();
    if (anyTimed && !clockTimer.isActive())
        clockTimer.start();
    else if (!anyTimed)
        clockTimer.stop();
}

void StationWindow::ShowAll()
{
    for (std::size_t i = 0; i < tiles.size(); ++i)
        ShowSlot(i);
}

void StationWindow::ShowCounts()
{
    ProvisioningStation* station = Station();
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
    if (!session || index >= session->slotDrivers.size())
        return;
    session->station->Slots()[index]->StopRun();
    session->ticks.Poke(*session->slotDrivers[index]);
    ShowSlot(index);
}

void StationWindow::ReleaseSlot(std::size_t index)
{
    if (!session || index >= tiles.size())
        return;
    StationSlot& slot = *session->station->Slots()[index];
    const SlotView view = slot.View();
    if (!Releasable(view, slot.InRun()))
        return;
    const Entry entry = *view.entry;
    if (!AskRelease(ToQt(ReleaseQuestion(slot.Name(), entry))) || !session)
        return;
    QPointer<StationWindow> window(this);
    session->station->Release(entry.mdn, [window, mdn = entry.mdn](StoreResult<Entry> result) {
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
    if (!session || index >= tiles.size())
        return;
    StationSlot& slot = *session->station->Slots()[index];
    const SlotView view = slot.View();
    if (!Reprovisionable(view))
        return;
    if (!AskReprovision(ToQt(ReprovisionQuestion(slot.Name(), view))) || !session ||
        index >= session->station->Slots().size())
        return;
    // The station may have started again, the modem gone or another come,
    // while the question was open.
    StationSlot& asked = *session->station->Slots()[index];
    if (asked.View().serial != view.serial || !asked.Reprovision())
        return;
    session->ticks.Poke(*session->slotDrivers[index]);
    ShowSlot(index);
}
