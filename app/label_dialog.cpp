/*
 * LabelSettings keeps the label template and printer in QSettings under the "label" group.
 * LabelDialog edits both. Its accept closes only when both fields are empty, or when both are set
 * and LoadLabelSetup reports no problem. Otherwise the problem shows in red and the dialog stays
 * open. Chosen returns the trimmed texts, which the caller can then store with Save.
 */
#include "app/label_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>

#include "records/labels/label_service.h"

LabelSettings LabelSettings::Load()
{
    // Keys never saved read as empty strings, which means labels are off.
    QSettings settings(QStringLiteral("vavavediza"), QStringLiteral("vavavediza"));
    settings.beginGroup(QStringLiteral("label"));
    return {settings.value(QStringLiteral("template")).toString().toStdString(),
            settings.value(QStringLiteral("printer")).toString().toStdString()};
}

// Writes both keys even when empty, so clearing them turns labels off at the next Load.
void LabelSettings::Save() const
{
    QSettings settings(QStringLiteral("vavavediza"), QStringLiteral("vavavediza"));
    settings.beginGroup(QStringLiteral("label"));
    settings.setValue(QStringLiteral("template"), QString::fromStdString(label));
    settings.setValue(QStringLiteral("printer"), QString::fromStdString(printer));
}

LabelDialog::LabelDialog(const LabelSettings& current, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Label"));
    labelEdit = new QLineEdit(QString::fromStdString(current.label), this);
    labelEdit->setPlaceholderText(QStringLiteral("no labels; a ZPL template, a file of lines, or drawn"));
    labelEdit->setMinimumWidth(420);
    printerEdit = new QLineEdit(QString::fromStdString(current.printer), this);
    printerEdit->setPlaceholderText(QStringLiteral("raw://printer:9100, lp:QUEUE or exec:PROGRAM"));
    labelEdit->setAccessibleName(QStringLiteral("Label"));
    printerEdit->setAccessibleName(QStringLiteral("Printer"));
    problemLabel = new QLabel(this);
    problemLabel->setWordWrap(true);
    problemLabel->setTextFormat(Qt::PlainText);
    QPalette red = problemLabel->palette();
    red.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    problemLabel->setPalette(red);
    problemLabel->hide();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Label"), labelEdit);
    form->addRow(QStringLiteral("&Printer"), printerEdit);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Printed after each pass whose record is on disk."), this));
    layout->addLayout(form);
    layout->addWidget(problemLabel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &LabelDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &LabelDialog::reject);
}

LabelSettings LabelDialog::Chosen() const
{
    return {labelEdit->text().trimmed().toStdString(), printerEdit->text().trimmed().toStdString()};
}

void LabelDialog::accept()
{
    const LabelSettings chosen = Chosen();
    std::string problem;
    // If both are empty, there is no check and the dialog accepts with labels off. If one is
    // empty, the message is set here. If both are set, LoadLabelSetup fills problem, and only that
    // text decides, not its result.
    if (!chosen.label.empty() || !chosen.printer.empty()) {
        if (chosen.label.empty() || chosen.printer.empty())
            problem = "A label wants its template and its printer";
        else
            LoadLabelSetup(chosen.label, chosen.printer, problem);
    }
    // Cleared and hidden on success, so a problem from an earlier OK does not linger.
    problemLabel->setText(QString::fromStdString(problem));
    problemLabel->setVisible(!problem.empty());
    if (problem.empty())
        QDialog::accept();
}
