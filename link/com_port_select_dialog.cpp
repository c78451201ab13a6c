#include "link/com_port_select_dialog.h"

#include <algorithm>
#include <vector>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QHideEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>

#include "link/net_port.h"
#include "link/port_diagnosis.h"
#include "link/port_map.h"
#include "link/port_watcher.h"
#include "resources/resources.h"

namespace {

// The item data holding an entry's bare COMn.
constexpr int kPortNameRole = Qt::UserRole;

// Plugging in an adapter is a burst of events (the node, then its owner
// and mode set by udev): one scan after the burst is enough.
constexpr int kRescanDelayMs = 100;

// Where the dialog was last left, kept on its owner: each showing is a new
// dialog, and the owner is what lasts between them.
constexpr char kPlaceProperty[] = "portSelectionPlace";

// Room beside the title, in title bar heights: the window's icon and three
// buttons on one side, and as much on the other where titles are centred.
constexpr int kTitleBarRoom = 6;

// ~/.config/vavavediza/vavavediza.conf, group "ports": the network ports
// added here.
const char kSettingsOwner[] = "vavavediza";
const char kNetworkPortsKey[] = "ports/network";

// The entry of a network port: its name and the host it is on.
QString NetworkEntryText(const QString& name)
{
    const std::optional<NetworkPortName> parsed = ParseNetworkPortName(name.toStdString());
    return name + QStringLiteral(" \u2014 network port on ") +
           QString::fromStdString(parsed ? parsed->host : std::string());
}

// Two names of the same host and port (as the CLI refuses them twice).
bool SameNetworkPort(const QString& a, const QString& b)
{
    const std::optional<NetworkPortName> x = ParseNetworkPortName(a.toStdString());
    const std::optional<NetworkPortName> y = ParseNetworkPortName(b.toStdString());
    return x && y && x->transport == y->transport && x->Address() == y->Address();
}

}  // namespace

ComPortSelectDialog::ComPortSelectDialog(QWidget* owner, PortMap* portMap)
    : Dialog(owner), portMap(portMap ? portMap : &PortMap::Instance())
{
    setWindowTitle(QStringLiteral("Vavavediza - Select COM Port"));

    label = new QLabel(QStringLiteral("COM Ports"), this);

    // A drop-down list: no edit field, so only listed ports can be chosen.
    portList = new QComboBox(this);
    portList->setObjectName(QStringLiteral("portList"));
    portList->setEditable(false);
    portList->setAccessibleName(label->text());
    // A screen reader names a drop-down list after its buddy label.
    label->setBuddy(portList);

    noPortsText = QStringLiteral("No serial ports found.\n\n"
                                 "Check that the serial adapter is plugged in; it appears here as soon as it is.\n\n"
                                 "To use serial ports, your user must be in the dialout group. Join it with\n"
                                 "sudo usermod -aG dialout $USER\n"
                                 "then log in again.");
    noPortsMessage = new QLabel(noPortsText, this);
    noPortsMessage->setObjectName(QStringLiteral("noPortsMessage"));
    noPortsMessage->setWordWrap(true);
    // So the command can be copied into a terminal.
    noPortsMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    noPortsMessage->hide();

    okButton = new QPushButton(QStringLiteral("OK"), this);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // After OK and Cancel in the tab order, so the keys that pick a port and
    // go on are as they were.
    addNetworkButton = new QPushButton(QStringLiteral("Add network port\u2026"), this);
    addNetworkButton->setObjectName(QStringLiteral("addNetworkButton"));
    addNetworkButton->setAutoDefault(false);
    removeNetworkButton = new QPushButton(QStringLiteral("Remove"), this);
    removeNetworkButton->setObjectName(QStringLiteral("removeNetworkButton"));
    removeNetworkButton->setAutoDefault(false);
    removeNetworkButton->setEnabled(false);
    networkProblem = new QLabel(this);
    networkProblem->setObjectName(QStringLiteral("networkProblem"));
    networkProblem->setWordWrap(true);
    networkProblem->setTextFormat(Qt::PlainText);
    networkProblem->hide();

    rescanTimer = new QTimer(this);
    rescanTimer->setSingleShot(true);
    rescanTimer->setInterval(kRescanDelayMs);

    connect(okButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(addNetworkButton, &QPushButton::clicked, this, &ComPortSelectDialog::OnAddNetworkPort);
    connect(removeNetworkButton, &QPushButton::clicked, this, &ComPortSelectDialog::OnRemoveNetworkPort);
    connect(rescanTimer, &QTimer::timeout, this, &ComPortSelectDialog::FillList);

    LayOut();
}

ComPortSelectDialog::~ComPortSelectDialog()
{
    // The notifier goes before the watcher closes the descriptor it watches.
    delete portEvents;
}

void ComPortSelectDialog::LayOut()
{
    const DialogUnits du(font());

    // Our fonts run wider than the ones the layout was drawn for: give the
    // label the room its text needs and move the rest over by as much.
    const int labelWidth = std::max(du.X(35), label->sizeHint().width());
    const int extra = std::max(0, du.X(7) + labelWidth + du.X(3) - du.X(45));
    label->setGeometry(du.X(7), du.Y(9), labelWidth, du.Y(8));

    // The list grows with its longest entry, up to a limit; its drop-down
    // shows every entry whole.
    const QFontMetrics fm(portList->font());
    int textWidth = 0;
    for (int i = 0; i < portList->count(); ++i)
        textWidth = std::max(textWidth, fm.horizontalAdvance(portList->itemText(i)));
    QStyleOptionComboBox option;
    option.initFrom(portList);
    const int needed =
        portList->style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(textWidth, fm.height()), portList).width();
    const int listWidth = std::clamp(needed, du.X(110), du.X(250));
    portList->view()->setMinimumWidth(needed);
    const int grow = listWidth - du.X(110);
    portList->setGeometry(du.X(45) + extra, du.Y(7), listWidth, portList->sizeHint().height());

    // The window manager cuts a title that does not fit; ours names the
    // dialog, so the dialog is made wide enough. Title fonts are often bold.
    QFont titleFont = font();
    titleFont.setBold(true);
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(windowTitle()) +
                           kTitleBarRoom * style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const int forTitle = std::max(0, titleWidth - (du.X(162) + extra + grow));
    const int width = du.X(162) + extra + grow + forTitle;
    int buttonsDown = 0;
    if (!noPortsMessage->isHidden()) {
        const int messageWidth = width - du.X(14);
        const int messageHeight = noPortsMessage->heightForWidth(messageWidth);
        noPortsMessage->setGeometry(du.X(7), du.Y(26), messageWidth, messageHeight);
        buttonsDown = messageHeight + du.Y(5);
    }
    const int shift = (extra + grow + forTitle) / 2;
    okButton->setGeometry(du.Rect(28, 28, 50, 14).translated(shift, buttonsDown));
    cancelButton->setGeometry(du.Rect(82, 28, 50, 14).translated(shift, buttonsDown));
    const int addWidth = std::max(du.X(80), addNetworkButton->sizeHint().width());
    addNetworkButton->setGeometry(du.X(7), du.Y(46) + buttonsDown, addWidth, du.Y(14));
    removeNetworkButton->setGeometry(du.X(7) + addWidth + du.X(4), du.Y(46) + buttonsDown, du.X(50), du.Y(14));
    int problemHeight = 0;
    if (!networkProblem->isHidden()) {
        const int problemWidth = width - du.X(14);
        problemHeight = networkProblem->heightForWidth(problemWidth);
        networkProblem->setGeometry(du.X(7), du.Y(64) + buttonsDown, problemWidth, problemHeight);
        problemHeight += du.Y(4);
    }
    setFixedSize(width, du.Y(67) + buttonsDown + problemHeight);
}

void ComPortSelectDialog::DoDataExchange(DataExchange& dx)
{
    // The entries show more than the COMn; the exchange deals in the COMn
    // kept with each entry.
    if (dx.IsSaving()) {
        selectedPort = portList->currentData(kPortNameRole).toString().toStdString();
        return;
    }
    if (selectedPort.empty())
        return;
    const int index =
        portList->findData(QString::fromStdString(selectedPort), kPortNameRole, Qt::MatchStartsWith);
    if (index >= 0)
        portList->setCurrentIndex(index);
}

bool ComPortSelectDialog::OnInitDialog()
{
    Dialog::OnInitDialog();
    setWindowIcon(AppIcon());

    // Watching starts before the scan, so a port that comes or goes right
    // after it is not missed.
    if (!watcher) {
        watcher = std::make_unique<PortWatcher>(*portMap);
        if (watcher->Fd() >= 0) {
            portEvents = new QSocketNotifier(watcher->Fd(), QSocketNotifier::Read, this);
            connect(portEvents, &QSocketNotifier::activated, this, &ComPortSelectDialog::OnPortEvents);
        }
    }

    {
        const QSignalBlocker quiet(portList);
        portList->clear();
    }
    FillList();

    Place();

    // Connected only now: the preselection is not a change of selection, so
    // selectedPort stays as it was until the user picks one or presses OK.
    connect(portList, &QComboBox::currentIndexChanged, this, &ComPortSelectDialog::OnSelChange,
            Qt::UniqueConnection);
    return true;
}

void ComPortSelectDialog::FillList()
{
    std::vector<PortEntry> ports = portMap->List();
    // By COMn ignoring case, character by character, so COM10 sorts before
    // COM2 as technicians know it from other tools.
    std::stable_sort(ports.begin(), ports.end(), [](const PortEntry& a, const PortEntry& b) {
        return QString::compare(QString::fromStdString(a.name), QString::fromStdString(b.name),
                                Qt::CaseInsensitive) < 0;
    });

    // Rebuilding is not the user's choice: selectedPort is left alone.
    const QSignalBlocker quiet(portList);
    const QVariant current = portList->currentData(kPortNameRole);
    portList->clear();
    for (const PortEntry& port : ports) {
        const QString name = QString::fromStdString(port.name);
        portList->addItem(name + QStringLiteral(" \u2014 ") + QString::fromStdString(port.DescriptionWithSlot()),
                          name);
        // Two adapters of a kind may still look alike; the path tells them
        // apart, the by-id and by-path names tell which is which after a
        // reboot.
        std::string tip = port.devicePath;
        for (const std::string& stable : {port.byId, port.byPath}) {
            if (!stable.empty())
                tip += "\n" + stable;
        }
        portList->setItemData(portList->count() - 1, QString::fromStdString(tip), Qt::ToolTipRole);
    }
    // After the local ports: with none added, the list is as it was.
    const QStringList network = RememberedNetworkPorts();
    for (const QString& name : network)
        portList->addItem(NetworkEntryText(name), name);
    const int kept = current.isValid() ? portList->findData(current, kPortNameRole) : -1;
    portList->setCurrentIndex(kept >= 0 ? kept : (portList->count() == 0 ? -1 : 0));
    removeNetworkButton->setEnabled(IsNetworkPortName(portList->currentData(kPortNameRole).toString().toStdString()));

    const bool none = portList->count() == 0;
    // While the list was empty and off, the focus went to Cancel, where
    // Enter would end the program: the first port to appear takes it back.
    const bool appeared = !none && !portList->isEnabled();
    portList->setEnabled(!none);
    okButton->setEnabled(!none);
    if (appeared)
        portList->setFocus();
    if (none) {
        // An adapter that brltty took has no port at all: say so first.
        SystemPlaces places = SystemPlaces::FromEnvironment();
        places.sys = portMap->SysRoot();
        const std::string note = BrlttyNote(places);
        noPortsMessage->setText(note.empty() ? noPortsText
                                             : QStringLiteral("No serial ports found: ") +
                                                   QString::fromStdString(note) + QStringLiteral(".\n\n") +
                                                   noPortsText.section(QLatin1Char('\n'), 2));
    }
    noPortsMessage->setVisible(none);
    LayOut();
}

void ComPortSelectDialog::Place()
{
    QScreen* where = parentWidget() != nullptr ? parentWidget()->screen() : screen();
    if (where == nullptr)
        return;
    const QRect area = where->availableGeometry();
    const QSize size = frameGeometry().size();
    const QVariant kept = parentWidget() != nullptr ? parentWidget()->property(kPlaceProperty) : QVariant();
    QPoint topLeft = kept.isValid() ? kept.toPoint() : area.center() - QPoint(size.width() / 2, size.height() / 2);
    topLeft.setX(std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - size.width())));
    topLeft.setY(std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - size.height())));
    move(topLeft);
}

void ComPortSelectDialog::showEvent(QShowEvent* e)
{
    Dialog::showEvent(e);
    // The frame is known only now: centred again with it.
    if (!e->spontaneous())
        Place();
}

void ComPortSelectDialog::hideEvent(QHideEvent* e)
{
    if (!e->spontaneous() && parentWidget() != nullptr)
        parentWidget()->setProperty(kPlaceProperty, pos());
    Dialog::hideEvent(e);
}

void ComPortSelectDialog::OnPortEvents()
{
    if (watcher->Drain() && !rescanTimer->isActive())
        rescanTimer->start();
}

void ComPortSelectDialog::OnSelChange()
{
    removeNetworkButton->setEnabled(IsNetworkPortName(portList->currentData(kPortNameRole).toString().toStdString()));
    UpdateData(true);
}

QStringList ComPortSelectDialog::RememberedNetworkPorts()
{
    QStringList names;
    // A name edited in the file by hand is listed only when it still reads.
    for (const QString& name :
         QSettings(QString::fromLatin1(kSettingsOwner), QString::fromLatin1(kSettingsOwner))
             .value(QString::fromLatin1(kNetworkPortsKey))
             .toStringList()) {
        if (ParseNetworkPortName(name.toStdString()))
            names << name;
    }
    return names;
}

QString ComPortSelectDialog::AddNetworkPort(const QString& given)
{
    const QString name = given.trimmed();
    QString problem;
    if (!ParseNetworkPortName(name.toStdString())) {
        problem = IsNetworkPortName(name.toStdString())
                      ? QString::fromStdString(name.toStdString() + ": " +
                                               DescribeNetworkFailure(name.toStdString(), kNetBadName))
                      : QStringLiteral("not a network port: give rfc2217://HOST:PORT or socket://HOST:PORT");
    }
    networkProblem->setText(problem);
    networkProblem->setVisible(!problem.isEmpty());
    if (!problem.isEmpty()) {
        LayOut();
        return problem;
    }
    QStringList names = RememberedNetworkPorts();
    QString chosen = name;
    bool listed = false;
    for (const QString& known : names) {
        if (SameNetworkPort(known, name)) {
            chosen = known;
            listed = true;
        }
    }
    if (!listed) {
        names << name;
        QSettings(QString::fromLatin1(kSettingsOwner), QString::fromLatin1(kSettingsOwner))
            .setValue(QString::fromLatin1(kNetworkPortsKey), names);
    }
    FillList();
    // Picked as the user would pick it.
    portList->setCurrentIndex(portList->findData(chosen, kPortNameRole));
    return {};
}

void ComPortSelectDialog::OnAddNetworkPort()
{
    std::optional<QString> name;
    if (askNetworkName) {
        name = askNetworkName();
    } else {
        bool ok = false;
        const QString typed = QInputDialog::getText(this, QStringLiteral("Add network port"),
                                                    QStringLiteral("rfc2217://HOST:PORT or socket://HOST:PORT"),
                                                    QLineEdit::Normal, QString(), &ok);
        if (ok)
            name = typed;
    }
    if (name)
        AddNetworkPort(*name);
}

void ComPortSelectDialog::OnRemoveNetworkPort()
{
    const QString name = portList->currentData(kPortNameRole).toString();
    if (!IsNetworkPortName(name.toStdString()))
        return;
    QStringList names = RememberedNetworkPorts();
    names.removeAll(name);
    QSettings(QString::fromLatin1(kSettingsOwner), QString::fromLatin1(kSettingsOwner))
        .setValue(QString::fromLatin1(kNetworkPortsKey), names);
    FillList();
    UpdateData(true);
}

void ComPortSelectDialog::OnOK()
{
    // Enter reaches here too; without a port there is nothing to go on with.
    if (portList->currentIndex() < 0)
        return;
    Dialog::OnOK();
}
