#include "link/com_port_select_dialog.h"

#include <algorithm>
#include <vector>

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "link/port_map.h"
#include "resources/resources.h"

ComPortSelectDialog::ComPortSelectDialog(QWidget* owner, PortMap* portMap)
    : Dialog(owner), portMap(portMap ? portMap : &PortMap::Instance())
{
    setWindowTitle(QStringLiteral("Vavavediza - Select COM Port"));

    const DialogUnits du(font());

    auto* label = new QLabel(QStringLiteral("COM Ports"), this);
    // Our fonts run wider than the ones the layout was drawn for: give the
    // label the room its text needs and move the rest over by as much.
    const int labelWidth = std::max(du.X(35), label->sizeHint().width());
    const int extra = std::max(0, du.X(7) + labelWidth + du.X(3) - du.X(45));
    label->setGeometry(du.X(7), du.Y(9), labelWidth, du.Y(8));
    setFixedSize(du.X(162) + extra, du.Y(49));

    // A drop-down list: no edit field, so only listed ports can be chosen.
    portList = new QComboBox(this);
    portList->setObjectName(QStringLiteral("portList"));
    portList->setEditable(false);
    portList->setAccessibleName(label->text());
    // A screen reader names a drop-down list after its buddy label.
    label->setBuddy(portList);
    portList->setGeometry(du.X(45) + extra, du.Y(7), du.X(110), portList->sizeHint().height());

    auto* okButton = new QPushButton(QStringLiteral("OK"), this);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setGeometry(du.Rect(28, 28, 50, 14).translated(extra / 2, 0));
    okButton->setDefault(true);
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setGeometry(du.Rect(82, 28, 50, 14).translated(extra / 2, 0));

    connect(okButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void ComPortSelectDialog::DoDataExchange(DataExchange& dx)
{
    dx.ComboText(portList, selectedPort, Qt::CaseInsensitive);
}

bool ComPortSelectDialog::OnInitDialog()
{
    Dialog::OnInitDialog();
    setWindowIcon(AppIcon());

    std::vector<PortEntry> ports = portMap->List();
    // By name ignoring case, character by character, so COM10 sorts before
    // COM2 as technicians know it from other tools.
    std::stable_sort(ports.begin(), ports.end(), [](const PortEntry& a, const PortEntry& b) {
        return QString::compare(QString::fromStdString(a.name), QString::fromStdString(b.name),
                                Qt::CaseInsensitive) < 0;
    });

    portList->clear();
    for (const PortEntry& port : ports) {
        portList->addItem(QString::fromStdString(port.name));
        // Two adapters look alike by name alone; the device path tells them apart.
        portList->setItemData(portList->count() - 1, QString::fromStdString(port.devicePath),
                              Qt::ToolTipRole);
    }
    portList->setCurrentIndex(ports.empty() ? -1 : 0);

    // Connected only now: the preselection above is not a change of
    // selection, so selectedPort stays as it was until the user picks one
    // or presses OK.
    connect(portList, &QComboBox::currentIndexChanged, this, &ComPortSelectDialog::OnSelChange,
            Qt::UniqueConnection);
    return true;
}

void ComPortSelectDialog::OnSelChange()
{
    UpdateData(true);
}
