#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "link/com_port_select_dialog.h"
#include "link/progress_dialog.h"
#include "log/log_window.h"
#include "tests/ui/ui_test_support.h"

namespace {

// What a screen reader is told about `widget`.
QString AccessibleText(QWidget* widget, QAccessible::Text which)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(which) : QStringLiteral("<no accessible interface>");
}

// The label a screen reader announces with `widget`. On Linux Qt names a
// combo box by its current entry and leaves the label to the "labelled by"
// relation (a label whose buddy it is), so for a combo box that relation is
// what the reader hears.
QString SpokenLabel(QWidget* widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    if (!face)
        return QStringLiteral("<no accessible interface>");
    if (face->role() != QAccessible::ComboBox)
        return face->text(QAccessible::Name);
    const auto labels = face->relations(QAccessible::Label);
    return labels.isEmpty() ? QStringLiteral("<no label relation>") : labels.first().first->text(QAccessible::Name);
}

// Combo boxes get their name on this platform only from a buddy label, which
// the dialogs do not set yet.

QAccessible::Role AccessibleRole(QWidget* widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->role() : QAccessible::NoRole;
}

QWidget* MainControl(ScriptedMainDialog& d, const QString& which)
{
    if (which == "detected rate") return d.detectedBaudEdit;
    if (which == "rate list") return d.baudCombo;
    if (which == "MDN") return d.mdnEdit;
    if (which == "MIN") return d.minEdit;
    if (which == "Start") return d.startButton;
    if (which == "Exit") return d.exitButton;
    if (which == "Show Log") return d.showLogButton;
    if (which == "meter") return d.signalMeter;
    if (which == "signal value") return d.signalValueLabel;
    return nullptr;
}

// The texts the dialog shows, by the kind of widget showing them.
QStringList ShownTexts(QWidget& dialog, const QString& shownBy)
{
    QStringList texts;
    if (shownBy == "label") {
        for (QLabel* l : dialog.findChildren<QLabel*>())
            texts << l->text();
    } else if (shownBy == "frame") {
        for (QGroupBox* g : dialog.findChildren<QGroupBox*>())
            texts << g->title();
    }
    return texts;
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT
private slots:
    void mainDialogNames_data();
    void mainDialogNames();
    void namesFollowChangingTexts();
    void mainDialogTabOrder();
    void tabKeyWalksTheInputsInTemplateOrder();
    void otherWindowNames_data();
    void otherWindowNames();
};

void AccessibilityTest::mainDialogNames_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("name");
    // Where the name is shown: a label beside the control, the control's own
    // caption, the frame around it, or its tool tip (an icon-only button).
    QTest::addColumn<QString>("shownBy");
    QTest::addColumn<int>("role");
    QTest::newRow("detected rate") << "detected rate" << "Auto Detected Baud Rate" << "label"
                                   << int(QAccessible::EditableText);
    QTest::newRow("rate list") << "rate list" << "Desired Datalogger Baud Rate" << "label"
                               << int(QAccessible::ComboBox);
    QTest::newRow("MDN") << "MDN" << "Mobile Directory Number (MDN)" << "label" << int(QAccessible::EditableText);
    QTest::newRow("MIN") << "MIN" << "Mobile Identification Number (MIN)" << "label"
                         << int(QAccessible::EditableText);
    QTest::newRow("Start") << "Start" << "Start" << "caption" << int(QAccessible::Button);
    QTest::newRow("Exit") << "Exit" << "Exit" << "caption" << int(QAccessible::Button);
    QTest::newRow("Show Log") << "Show Log" << "Show Log" << "tool tip" << int(QAccessible::Button);
    QTest::newRow("meter") << "meter" << "Signal" << "frame" << int(QAccessible::ProgressBar);
}

void AccessibilityTest::mainDialogNames()
{
    QFETCH(QString, which);
    QFETCH(QString, name);
    QFETCH(QString, shownBy);
    QFETCH(int, role);

    StartedDialog started;
    QVERIFY(started.initialised);
    QWidget* control = MainControl(started.dialog, which);
    QVERIFY(control);

    QCOMPARE(int(AccessibleRole(control)), role);
    QCOMPARE(SpokenLabel(control), name);
    if (role == QAccessible::ComboBox)  // what the other platforms announce
        QCOMPARE(control->accessibleName(), name);
    // The name is the text a sighted user reads for the same control.
    if (shownBy == "caption")
        QCOMPARE(qobject_cast<QAbstractButton*>(control)->text(), name);
    else if (shownBy == "tool tip")
        QCOMPARE(control->toolTip(), name);
    else
        QVERIFY2(ShownTexts(started.dialog, shownBy).contains(name), qPrintable(name + " is not shown"));
}

void AccessibilityTest::namesFollowChangingTexts()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;

    // A run recaptions Start; the reader must hear what the button does now.
    QTest::keyClicks(dialog.mdnEdit, "5551234567");
    dialog.OnStartStop();
    QVERIFY(dialog.IsRunInProgress());
    QCOMPARE(AccessibleText(dialog.startButton, QAccessible::Name), QStringLiteral("Stop"));
    // The status line reads as it shows; the bar says what it measures.
    QCOMPARE(AccessibleText(dialog.runStatusLabel, QAccessible::Name), QStringLiteral("Starting"));
    QCOMPARE(int(AccessibleRole(dialog.runBar)), int(QAccessible::ProgressBar));
    QCOMPARE(AccessibleText(dialog.runBar, QAccessible::Name), QStringLiteral("Run progress"));
    dialog.OnStartStop();
    QVERIFY(!dialog.IsRunInProgress());
    QCOMPARE(AccessibleText(dialog.startButton, QAccessible::Name), QStringLiteral("Start"));
    // The result: its word is its name, what happened its description (Qt
    // tells an active reader of each change).
    QCOMPARE(AccessibleText(dialog.resultText, QAccessible::Name), QStringLiteral("Stopped"));
    QCOMPARE(AccessibleText(dialog.resultText, QAccessible::Description),
             QStringLiteral("Stopped by the user at Begin Check Version"));

    // The signal value is read out as the number it shows, with its unit
    // in the description; the meter names its scale.
    dialog.fields.signalText = "-73";
    dialog.UpdateData(false);
    QCOMPARE(AccessibleText(dialog.signalValueLabel, QAccessible::Name), QStringLiteral("-73"));
    QVERIFY(AccessibleText(dialog.signalValueLabel, QAccessible::Description).contains("dBm"));
    const QString meterDescription = AccessibleText(dialog.signalMeter, QAccessible::Description);
    QVERIFY2(meterDescription.contains("-113 dBm") && meterDescription.contains("-51 dBm"),
             qPrintable(meterDescription));

    // The detected rate is the edit's value, not its name.
    QCOMPARE(AccessibleText(dialog.detectedBaudEdit, QAccessible::Value), QStringLiteral("9600"));
    QCOMPARE(AccessibleText(dialog.baudCombo, QAccessible::Value), QStringLiteral("9600"));
}

void AccessibilityTest::mainDialogTabOrder()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;

    // One round of the focus chain from the first input, keeping the widgets
    // of this window that Tab can reach.
    QList<QWidget*> order;
    QWidget* w = dialog.detectedBaudEdit;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->window() == &dialog && w != &dialog)
            order << w;
        w = w->nextInFocusChain();
    } while (w != dialog.detectedBaudEdit && order.size() < 50);

    const QList<QWidget*> expected{dialog.detectedBaudEdit, dialog.baudCombo, dialog.mdnEdit,
                                   dialog.minEdit,          dialog.startButton, dialog.exitButton};
    QCOMPARE(order, expected);
    QVERIFY(!(dialog.showLogButton->focusPolicy() & Qt::TabFocus));
}

void AccessibilityTest::tabKeyWalksTheInputsInTemplateOrder()
{
    StartedDialog started;
    QVERIFY(started.initialised);
    ScriptedMainDialog& dialog = started.dialog;
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClicks(dialog.mdnEdit, "5551234567");  // enables Start
    dialog.showLogButton->setEnabled(true);          // as after the first run
    QVERIFY(dialog.startButton->isEnabled());

    dialog.detectedBaudEdit->setFocus();
    QList<QWidget*> visited{QApplication::focusWidget()};
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget();
    }
    const QList<QWidget*> expected{dialog.detectedBaudEdit, dialog.baudCombo,  dialog.mdnEdit,
                                   dialog.minEdit,          dialog.startButton, dialog.exitButton,
                                   dialog.detectedBaudEdit};
    QCOMPARE(visited, expected);

    QList<QWidget*> back{QApplication::focusWidget()};
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    back << QApplication::focusWidget();
    QCOMPARE(back, (QList<QWidget*>{dialog.detectedBaudEdit, dialog.exitButton}));
    dialog.hide();
}

void AccessibilityTest::otherWindowNames_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("labelled");  // a label beside it shows the name
    QTest::newRow("port list") << "port selection" << "portList" << "COM Ports" << true;
    QTest::newRow("port OK") << "port selection" << "okButton" << "OK" << false;
    QTest::newRow("port Cancel") << "port selection" << "cancelButton" << "Cancel" << false;
    QTest::newRow("detection progress") << "detection" << "progressBar" << "Auto Detecting Baud Rate ..." << true;
    QTest::newRow("detection Cancel") << "detection" << "cancelButton" << "Cancel" << false;
    QTest::newRow("log edit") << "log" << "logEdit" << "Log" << false;
    QTest::newRow("log window") << "log" << "" << "Log" << false;
}

void AccessibilityTest::otherWindowNames()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(bool, labelled);

    FakeModemLine line;
    std::unique_ptr<QWidget> owner;
    QWidget* target = nullptr;
    QString spoken;
    if (window == "port selection") {
        auto selection = std::make_unique<ComPortSelectDialog>(nullptr, line.portMap.get());
        target = selection->findChild<QWidget*>(control);
        QVERIFY(target);
        // Read while it runs: the list then holds the fake modem's port.
        RunModal(*selection, [&] {
            spoken = SpokenLabel(target);
            selection->EndDialog(IDCANCEL);
        });
        if (auto* list = qobject_cast<QComboBox*>(target))
            QVERIFY(list->count() > 0);
        owner = std::move(selection);
    } else if (window == "detection") {
        // Nothing is opened before the dialog runs.
        owner = std::make_unique<ProgressDialog>(line.slavePath + "-none", ComName(99));
        target = owner->findChild<QWidget*>(control);
    } else {
        auto log = std::make_unique<LogWindow>();
        target = control.isEmpty() ? static_cast<QWidget*>(log.get()) : log->logEdit;
        owner = std::move(log);
    }
    QVERIFY(target);
    if (spoken.isNull())
        spoken = SpokenLabel(target);

    QCOMPARE(spoken, name);
    if (labelled) {
        QStringList shown;
        for (QLabel* l : owner->findChildren<QLabel*>())
            shown << l->text();
        QVERIFY2(shown.contains(name), qPrintable(shown.join(", ")));
    }
}

QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
