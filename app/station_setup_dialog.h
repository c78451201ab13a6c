#pragma once

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/work_list.h"

class PortMap;
class QCheckBox;
class QLabel;
class QLineEdit;
class QCheckBox;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

// What a station window starts with, remembered (QSettings) from one start
// to the next.
struct StationSettings {
    std::string worklist;            // the work list file
    // The slots by the port's name that stays put: its by-path name (the
    // hub's socket) where it has one, else its by-id name, else its device.
    std::vector<std::string> slotPorts;
    uint32_t settleMs = 2000;
    std::string store;               // empty: the state folder's; or a postgresql:// URL, never a password
    // The store's password for this session only, never kept: libpq reads
    // it from ~/.pgpass (or PGPASSFILE) otherwise.
    std::string password;
    bool sound = false;              // a sound at each run's end
    bool requireOperator = false;    // no run starts while no operator is signed in
    // A label after each pass: the template (a ZPL file, a file of lines,
    // or "drawn") and the printer (raw://HOST:PORT, lp[:QUEUE],
    // exec:PROGRAM); empty: no labels.
    std::string label;
    std::string printer;
    bool scanEachLabel = false;   // each label printed is scanned back on its tile
    bool scanModemFirst = false;  // each modem's serial is scanned before its run
    // The shop's page is served there while the station runs, as --serve
    // does ([ADDR:]PORT, ParseServeAddress); empty: not served.
    std::string serve;

    bool Complete() const { return !worklist.empty() && !slotPorts.empty(); }

    // A password an earlier version kept in the store's URL is taken out of
    // the file at once, and kept for this session.
    static StationSettings Load();
    // The settings file (and its folder) readable by the user alone.
    void Save() const;
};

// Setting up a station: the work list (a file dialog), the slots from the
// port list with their by-path and by-id names, the settle time and the
// claim store, with its password for this session. Start checks the list (its
// problems shown as the core gives them, and nothing started) and the
// store's name (StoreChoiceProblem). A password typed in the URL moves to
// the password field, where it is not shown, once the URL is left.
class StationSetupDialog : public QDialog {
    Q_OBJECT
public:
    StationSetupDialog(PortMap& portMap, const StationSettings& current, const std::string& stateDir,
                       QWidget* parent = nullptr);

    // The settings as the fields hold them (the sound is kept as given).
    StationSettings Chosen() const;
    // The list that Start checked.
    const std::optional<WorkList>& List() const { return list; }

    // Start: the list checked, at least one slot, a store that names one.
    void accept() override;

    QLineEdit* worklistEdit;
    QPushButton* chooseButton;
    QListWidget* slotList;
    // An rfc2217:// slot: its name, the button that adds it as a checked
    // slot, and why a name was refused.
    QLineEdit* networkSlotEdit;
    QPushButton* addNetworkSlotButton;
    QLabel* networkSlotProblem;
    QSpinBox* settleSpin;
    QCheckBox* requireOperatorCheck;
    QLineEdit* storeEdit;
    QLineEdit* passwordEdit;  // echo mode Password
    QLabel* storeProblem;
    QLineEdit* labelEdit;
    QLineEdit* printerEdit;
    QCheckBox* scanLabelCheck;
    QCheckBox* scanModemCheck;
    QLineEdit* serveEdit;
    QPlainTextEdit* problems;  // why Start did not start
    QPushButton* startButton;

protected:
    // The file dialog, replaceable in tests: the chosen file, empty when
    // none was chosen.
    virtual QString AskWorkList(const QString& current);

private:
    void FillSlots(PortMap& portMap, const std::vector<std::string>& chosen);
    // Checked by the station's own rules (LookUpSlotPlace); the same host
    // and port twice is one slot.
    void AddNetworkSlot();
    void CheckStore();
    // A password in the URL goes to the password field.
    void MovePassword();
    void ShowProblems(const std::vector<std::string>& lines);

    PortMap& ports;  // for the slots' checks
    StationSettings kept;
    std::optional<WorkList> list;
};
