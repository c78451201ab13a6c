#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>

#include "platform/dialog.h"

class PortMap;
class PortWatcher;
class QComboBox;
class QLabel;
class QPushButton;
class QSocketNotifier;
class QTimer;

// The first window of a start: lists the serial ports present as
// "COMn — description", sorted by COMn ignoring case, with the first
// preselected, and hands back the chosen port's COMn (for example "COM3").
// Adapters plugged in or pulled out while it is open come and go in the
// list. With no port at all it says why that may be and OK stays off. It
// never opens a port.
//
// It first shows centred on the screen, wide enough for its whole title;
// shown again for the same owner (after a detection was cancelled), it
// comes back where it was left.
//
// "Add network port…" adds an rfc2217:// or socket:// name (a serial port
// that a server such as ser2net offers); such names are remembered in the
// settings and listed after the local ports, and "Remove" forgets the one
// selected.
class ComPortSelectDialog : public Dialog {
    Q_OBJECT
public:
    explicit ComPortSelectDialog(QWidget* owner, PortMap* portMap = nullptr);
    ~ComPortSelectDialog() override;

    // The chosen entry's COMn; set by OK and by every change of selection
    // by the user, left as it was by Cancel.
    std::string selectedPort;

    // Adds a network port's name to the list and the settings and selects
    // it; the reason it was refused, empty when it was added (or was listed
    // already, which then is selected).
    QString AddNetworkPort(const QString& name);
    // The network port names remembered in the settings, in order.
    static QStringList RememberedNetworkPorts();
    // Asks for a network port's name; none when cancelled. Replaceable in
    // tests.
    std::function<std::optional<QString>()> askNetworkName;

protected:
    bool OnInitDialog() override;
    void DoDataExchange(DataExchange& dx) override;
    void OnOK() override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void OnSelChange();
    void OnAddNetworkPort();
    void OnRemoveNetworkPort();
    void OnPortEvents();
    // Scans the ports again and rebuilds the list, keeping the selected
    // COMn when it is still there.
    void FillList();
    // Sizes the list to its entries and shows or hides the no-port message.
    void LayOut();
    // Where the owner last had it, or centred in the screen's work area;
    // within that area either way.
    void Place();

    PortMap* portMap;
    QLabel* label;
    QComboBox* portList;
    QLabel* noPortsMessage;
    QString noPortsText;  // the message without a brltty note
    QPushButton* okButton;
    QPushButton* cancelButton;
    QPushButton* addNetworkButton;
    QPushButton* removeNetworkButton;
    QLabel* networkProblem;  // why a name was refused
    std::unique_ptr<PortWatcher> watcher;
    QSocketNotifier* portEvents = nullptr;
    QTimer* rescanTimer;
};
