#pragma once

#include <QDialog>
#include <QHash>
#include <string>

#include "platform/idle_pump.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

// Direction and helpers of a dialog's data exchange: saving copies controls
// into fields, loading copies fields into controls (a text control is only
// written when its text differs from the field).
class DataExchange {
public:
    explicit DataExchange(bool saving) : saving(saving) {}
    bool IsSaving() const { return saving; }

    void Text(QLineEdit* control, std::string& field);
    void Text(QLabel* control, std::string& field);
    void Text(QPlainTextEdit* control, std::string& field);
    // Saving: the selected entry's text, empty when none is selected.
    // Loading: selects the first entry that begins with the field's text;
    // leaves the selection alone when the text is empty or nothing matches.
    void ComboText(QComboBox* control, std::string& field, Qt::CaseSensitivity cs = Qt::CaseSensitive);

private:
    bool saving;
};

// Dialog units of a dialog's font, in which the layouts are given: a
// quarter of the average character width across, an eighth of the character
// height down. Layouts then look the same at any DPI and font size.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    // Widens the horizontal unit until `text` fits in `widthDu` units: a
    // font that sets text wider than the layout's own font then stretches
    // the whole layout instead of clipping or overlapping.
    void FitText(const QString& text, int widthDu);
    int X(int du) const;
    int Y(int du) const;
    // Each edge is mapped on its own, as a template's rectangle would be.
    QRect Rect(int x, int y, int w, int h) const;

private:
    QFont font;
    double charWidth;
    int charHeight;
};

// Result codes of a modal run.
enum DialogResult { IDOK = 1, IDCANCEL = 2 };

// Our dialog base over QDialog: initialisation before the dialog is shown,
// data exchange in both directions, a modal run with a result, window
// timers by id, and the idle tick.
//
// Ticks: while this dialog is the innermost running modal dialog, OnKickIdle
// runs once at each idle moment that follows a handled event (input, one of
// this dialog's timers, a posted kick, an IdlePump::RequestTick), and once for
// each PostKickIdle. Ticks never nest (IdlePump::RunTick): no tick starts
// while another tick of any dialog runs, also not from a nested loop (a
// message box) opened inside it. A dialog run modally from inside a tick
// therefore gets no ticks.
class Dialog : public QDialog, public IdleTarget {
    Q_OBJECT
public:
    explicit Dialog(QWidget* parent = nullptr);
    ~Dialog() override;

    // OnInitDialog, then (if it returned true) the modal loop. Returns the
    // result given to EndDialog, IDCANCEL when OnInitDialog returned false
    // without calling EndDialog. A dialog ended during OnInitDialog is never
    // shown.
    int DoModal();
    void EndDialog(int result);
    // Closes the popup menu and the modal windows open on top of this one
    // (a question, a setup), so that each ends its own loop first.
    void CloseWhatIsOpenOnTop();

    // Runs DoDataExchange in the given direction (true: controls to fields).
    bool UpdateData(bool saveAndValidate = true);

    // Starts or restarts the periodic window timer `id`.
    void SetTimer(int id, int milliseconds);
    void KillTimer(int id);

    // Queues one idle message for this dialog (the kick of timer 2).
    void PostKickIdle();

    // Runs OnKickIdle now unless a tick is already running.
    void RunTick();

    // IdleTarget
    void OnIdleTick() override { OnKickIdle(); }
    bool TakesIdleTicks() const override { return isVisible(); }

    // A message for the user in a box with an OK button only.
    virtual void ShowMessage(const QString& text);

    // True between the start and the end of this dialog's modal loop.
    bool IsRunningModal() const { return runningModal; }

protected:
    // Default: loads the controls from the fields, returns true.
    virtual bool OnInitDialog();
    virtual void DoDataExchange(DataExchange&) {}
    virtual void OnKickIdle() {}
    virtual void OnTimer(int) {}
    // Default: save, end with IDOK.
    virtual void OnOK();
    // Default: end with IDCANCEL.
    virtual void OnCancel();

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

private:
    QHash<int, int> qtTimerOfId;  // our id -> QObject timer id
    bool runningModal = false;
    bool initialising = false;
    bool endedDuringInit = false;
    int resultOfInit = IDCANCEL;
};
