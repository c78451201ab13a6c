#pragma once

#include <string>

#include "platform/dialog.h"

class PortMap;
class QComboBox;

// The first window of a start: lists the serial ports present, sorted by
// name ignoring case, with the first preselected, and hands back the text
// of the chosen entry (for example "COM3"). It never opens a port.
class ComPortSelectDialog : public Dialog {
    Q_OBJECT
public:
    explicit ComPortSelectDialog(QWidget* owner, PortMap* portMap = nullptr);

    // The chosen entry's text; set by OK and by every change of selection,
    // left as it was by Cancel.
    std::string selectedPort;

protected:
    bool OnInitDialog() override;
    void DoDataExchange(DataExchange& dx) override;

private:
    void OnSelChange();

    PortMap* portMap;
    QComboBox* portList;
};
