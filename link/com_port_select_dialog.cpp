#include "link/com_port_select_dialog.h"

#include <algorithm>
#include <vector>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>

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

    noPortsMessage = new QLabel(
        QStringLiteral("No serial ports found.\n\n"
                       "Check that the serial adapter is plugged in; it appears here as soon as it is.\n\n"
                       "To use serial ports, your user must be in the dialout group. Join it with\n"
                       "sudo usermod -aG dialout $USER\n"
                       "then log in again."),
        this);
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

    rescanTimer = new QTimer(this);
    rescanTimer->setSingleShot(true);
    rescanTimer->setInterval(kRescanDelayMs);

    connect(okButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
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
    setFixedSize(width, du.Y(49) + buttonsDown);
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
        portList->addItem(name + QStringLiteral(" \u2014 ") + QString::fromStdString(port.Description()), name);
        // Two adapters of a kind may still look alike; the path tells them apart.
        portList->setItemData(portList->count() - 1, QString::fromStdString(port.devicePath), Qt::ToolTipRole);
    }
    const int kept = current.isValid() ? portList->findData(current, kPortNameRole) : -1;
    portList->setCurrentIndex(kept >= 0 ? kept : (ports.empty() ? -1 : 0));

    const bool none = ports.empty();
    // While the list was empty and off, the focus went to Cancel, where
    // Enter would end the program: the first port to appear takes it back.
    const bool appeared = !none && !portList->isEnabled();
    portList->setEnabled(!none);
    okButton->setEnabled(!none);
    if (appeared)
        portList->setFocus();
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
    UpdateData(true);
}

void ComPortSelectDialog::OnOK()
{
    // Enter reaches here too; without a port there is nothing to go on with.
    if (portList->currentIndex() < 0)
        return;
    Dialog::OnOK();
}
