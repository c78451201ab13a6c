/*
 * Implements the dialog base: dialog units from the font's average character width and height,
 * two-way exchange between controls and string fields, and the modal run. DoModal runs
 * OnInitDialog first; an EndDialog called during it is only recorded and the window hidden, so
 * DoModal returns that result without entering exec. Window timers map our ids to QObject timer
 * ids, and a matched timer or a posted kick event feeds the IdlePump, which runs or owes the tick.
 */
#include "platform/dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimerEvent>
#include <cmath>

#include "platform/frame_pacer.h"

namespace {

// Our own posted idle message, the kick of timer 2.
QEvent::Type KickEventType()
{
    // Registered once on first use, so every call returns the same type and the posted kicks match
    // the test in event().
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QString ToQt(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) : font(font)
{
    const QFontMetrics fm(font);
    // The 52 letters' advance divided by 52 is the average character width, rounded to a whole
    // pixel here; FitText may later set a fractional value.
    charWidth = qRound(fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                       52.0);
    charHeight = fm.height();
}

void DialogUnits::FitText(const QString& text, int widthDu)
{
    // A label's own margin of a pixel each side.
    const int needed = QFontMetrics(font).horizontalAdvance(text) + 2;
    // Example: text needing 101 px in 40 units at charWidth 8 gives X(40) = 80, so charWidth
    // becomes ceil(1010) / 100 = 10.1 and X(40) = 101; rounding up to hundredths keeps it wide
    // enough.
    if (widthDu > 0 && X(widthDu) < needed)
        charWidth = std::ceil(needed * 4.0 / widthDu * 100.0) / 100.0;
}

int DialogUnits::X(int du) const
{
    // Four units per average character: at charWidth 8, 10 units map to 20 px.
    return qRound(du * charWidth / 4.0);
}

int DialogUnits::Y(int du) const
{
    // Eight units per character height: at height 16, 12 units map to 24 px.
    return qRound(du * charHeight / 8.0);
}

QRect DialogUnits::Rect(int x, int y, int w, int h) const
{
    // The far edge is mapped as a whole and QRect's corner points are inclusive, hence the minus
    // one: neighbouring rectangles neither overlap nor leave a pixel between them from rounding.
    return QRect(QPoint(X(x), Y(y)), QPoint(X(x + w) - 1, Y(y + h) - 1));
}

void DataExchange::Text(QLineEdit* control, std::string& field)
{
    if (saving) {
        field = control->text().toStdString();
    } else if (control->text() != ToQt(field)) {
        control->setText(ToQt(field));
    }
}

void DataExchange::Text(QLabel* control, std::string& field)
{
    if (saving) {
        field = control->text().toStdString();
    } else if (control->text() != ToQt(field)) {
        control->setText(ToQt(field));
    }
}

void DataExchange::Text(QPlainTextEdit* control, std::string& field)
{
    if (saving) {
        field = control->toPlainText().toStdString();
    } else if (control->toPlainText() != ToQt(field)) {
        control->setPlainText(ToQt(field));
    }
}

void DataExchange::ComboText(QComboBox* control, std::string& field, Qt::CaseSensitivity cs)
{
    if (saving) {
        const int index = control->currentIndex();
        // No selection (index -1) saves as an empty string.
        field = index >= 0 ? control->itemText(index).toStdString() : std::string();
        return;
    }
    if (field.empty())
        return;
    const QString prefix = ToQt(field);
    for (int i = 0; i < control->count(); ++i) {
        // The first item that starts with the field wins; a later exact match is not preferred.
        if (control->itemText(i).startsWith(prefix, cs)) {
            control->setCurrentIndex(i);
            return;
        }
    }
}

Dialog::Dialog(QWidget* parent) : QDialog(parent)
{
    IdlePump::Instance();  // the pump must watch before the first event
    FramePacer::Pace(this);
}

Dialog::~Dialog()
{
    // Only a pump that already exists is told to drop this dialog.
    if (IdlePump* pump = IdlePump::Existing())
        pump->Forget(this);
}

int Dialog::DoModal()
{
    // Reset on each run, so a dialog run again never returns an earlier run's init result.
    endedDuringInit = false;
    resultOfInit = IDCANCEL;
    initialising = true;
    const bool ready = OnInitDialog();
    initialising = false;
    // An EndDialog during OnInitDialog takes precedence over its return value.
    if (endedDuringInit)
        return resultOfInit;
    if (!ready)
        return IDCANCEL;

    IdlePump& pump = IdlePump::Instance();
    // Pushed before exec and popped after it returns, so the pump knows which modal dialog is
    // innermost while this loop runs.
    pump.PushModal(this);
    runningModal = true;
    const int result = exec();
    runningModal = false;
    pump.PopModal(this);
    return result;
}

void Dialog::EndDialog(int result)
{
    // Before exec has started there is no loop for done() to end: the result is kept for DoModal
    // and the window is only hidden.
    if (initialising && !runningModal) {
        endedDuringInit = true;
        resultOfInit = result;
        hide();
        return;
    }
    done(result);
}

void Dialog::CloseWhatIsOpenOnTop()
{
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* open = qobject_cast<QDialog*>(window);
        // Every other visible modal QDialog is rejected, which for a Dialog goes through its
        // OnCancel.
        if (open && open != this && open->isVisible() && open->isModal())
            open->reject();
    }
}

bool Dialog::UpdateData(bool saveAndValidate)
{
    DataExchange exchange(saveAndValidate);
    DoDataExchange(exchange);
    // Always true: no exchange here reports a failed validation.
    return true;
}

void Dialog::SetTimer(int id, int milliseconds)
{
    // Restarting kills the old Qt timer first, so one id never has two timers running.
    auto it = qtTimerOfId.find(id);
    if (it != qtTimerOfId.end()) {
        killTimer(it.value());
        qtTimerOfId.erase(it);
    }
    const int qtId = startTimer(milliseconds);
    // startTimer gives 0 on failure; the id then stays unmapped and a later KillTimer does
    // nothing.
    if (qtId != 0)
        qtTimerOfId.insert(id, qtId);
}

void Dialog::KillTimer(int id)
{
    auto it = qtTimerOfId.find(id);
    if (it == qtTimerOfId.end())
        return;
    killTimer(it.value());
    qtTimerOfId.erase(it);
}

void Dialog::PostKickIdle()
{
    QCoreApplication::postEvent(this, new QEvent(KickEventType()));
}

void Dialog::RunTick()
{
    IdlePump::Instance().RunTick(*this);
}

void Dialog::ShowMessage(const QString& text)
{
    QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok, this);
    box.exec();
}

bool Dialog::OnInitDialog()
{
    UpdateData(false);
    return true;
}

void Dialog::OnOK()
{
    UpdateData(true);
    EndDialog(IDOK);
}

void Dialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

bool Dialog::event(QEvent* e)
{
    if (e->type() == KickEventType()) {
        // The kick runs a tick of its own, and, like any handled message,
        // leaves one owed for the idle moment after it.
        RunTick();
        IdlePump::Instance().RequestTick();
        return true;
    }
    return QDialog::event(e);
}

void Dialog::timerEvent(QTimerEvent* e)
{
    for (auto it = qtTimerOfId.cbegin(); it != qtTimerOfId.cend(); ++it) {
        // Searched by Qt timer id; a timer not started through SetTimer falls through to QDialog.
        if (it.value() == e->timerId()) {
            OnTimer(it.key());
            // Each of our timers leaves a tick owed, as any handled event does.
            IdlePump::Instance().RequestTick();
            return;
        }
    }
    QDialog::timerEvent(e);
}
