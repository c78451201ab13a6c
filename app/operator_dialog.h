#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

// Signing in: the operator's name, typed or scanned from a badge (a scanner
// types the code and Enter, which signs in). An empty name signs out. The
// name is refused, with the reason shown, when it could not be kept as it
// is (OperatorProblem).
class OperatorDialog : public QDialog {
    Q_OBJECT
public:
    explicit OperatorDialog(const std::string& current, QWidget* parent = nullptr);

    // The name as accepted; empty: signed out.
    std::string Name() const;

    void accept() override;

    QLineEdit* nameEdit;
    QLabel* problemLabel;
    QPushButton* signInButton;
};

// "Operator: Ann", or "Operator: none" for no one signed in; control
// characters never reach the screen.
QString OperatorText(const std::string& name);
