#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;

// The main window's label after each pass, remembered (QSettings, group
// "label"): the template and the printer, both empty for no labels.
struct LabelSettings {
    std::string label;    // a ZPL template, a file of lines, or "drawn"
    std::string printer;  // raw://HOST:PORT, lp[:QUEUE], exec:PROGRAM

    bool Wanted() const { return !label.empty(); }
    static LabelSettings Load();
    void Save() const;
};

// Label…: the template and the printer, checked (LoadLabelSetup) before OK
// takes them; both empty turns labels off.
class LabelDialog : public QDialog {
    Q_OBJECT
public:
    LabelDialog(const LabelSettings& current, QWidget* parent = nullptr);

    LabelSettings Chosen() const;
    void accept() override;

    QLineEdit* labelEdit;
    QLineEdit* printerEdit;
    QLabel* problemLabel;
};
