/*
 * Asks for the operator's name or badge, prefilled and selected so typing replaces it. accept
 * trims the text. An empty name is accepted unchecked; any other must pass OperatorProblem, or the
 * dialog shows its message and stays open. OperatorText formats a name for display.
 */
#include "app/operator_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/station_look.h"
#include "platform/terminal_text.h"
#include "provisioning/input_rules.h"

OperatorDialog::OperatorDialog(const std::string& current, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Operator"));
    nameEdit = new QLineEdit(ToQt(current), this);
    nameEdit->setAccessibleName(QStringLiteral("Operator's name or badge"));
    nameEdit->selectAll();
    problemLabel = new QLabel(this);
    problemLabel->setTextFormat(Qt::PlainText);
    problemLabel->setWordWrap(true);
    problemLabel->hide();
    auto* buttons = new QDialogButtonBox(this);
    signInButton = buttons->addButton(QStringLiteral("Sign &in"), QDialogButtonBox::AcceptRole);
    signInButton->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Name or badge:"), nameEdit);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(problemLabel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &OperatorDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &OperatorDialog::reject);
}

std::string OperatorDialog::Name() const
{
    return nameEdit->text().trimmed().toStdString();
}

void OperatorDialog::accept()
{
    const std::string name = Name();
    // The empty name skips the check.
    if (!name.empty()) {
        if (auto problem = OperatorProblem("The name", name)) {
            problemLabel->setText(ToQt(*problem));
            problemLabel->show();
            // Focus goes back to the field so the name can be corrected straight away.
            nameEdit->setFocus();
            return;
        }
    }
    QDialog::accept();
}

QString OperatorText(const std::string& name)
{
    // The name goes through PrintableText before display; an empty one reads "none".
    return QStringLiteral("Operator: ") + (name.empty() ? QStringLiteral("none") : ToQt(PrintableText(name)));
}
