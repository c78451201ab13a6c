#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QFutureWatcher>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "records/history_query.h"
#include "records/run_record.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

// The run records as table rows, newest first as read; sorting is the
// proxy's. Qt::UserRole gives each cell's value for sorting (numbers as
// numbers).
class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Started, Result, FailedStep, Mdn, Min, Serial, Port, Station, User, Duration, Signal, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;
    void SetRecords(std::vector<RunRecord> records);
    const RunRecord& Record(int row) const { return records[static_cast<std::size_t>(row)]; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<RunRecord> records;
};

// History…: the run records of a state folder in a sortable table, filtered
// by MDN, serial, result and day, and the log of a run opened from its row.
// The records are read on a thread of their own: a long history never holds
// up the window's loop, which also drives the modem.
class HistoryWindow : public QDialog {
    Q_OBJECT
public:
    // At most this many records, the newest that match, are shown.
    static constexpr std::size_t kMaxRows = 10000;
    // Of a long log (a flooded run) the viewer shows the end: read and laid
    // out on the window's thread, it must stay quick.
    static constexpr qint64 kMaxLogBytes = 1024 * 1024;

    explicit HistoryWindow(std::string stateDir, QWidget* parent = nullptr);
    ~HistoryWindow() override;

    // The filters as set in the boxes (parts of an MDN or serial match).
    HistoryFilter Filter() const;
    // Reads the records again with the filters; Loaded() follows.
    void Reload();
    // The record shown in the table's `row` (as sorted).
    const RunRecord& RecordAtRow(int row) const;
    // Opens the log of the table's `row` in a viewer of its own and returns
    // it; none, with the reason in the status line, when it has none or it
    // cannot be read.
    QDialog* OpenLog(int row);

    QLineEdit* mdnEdit;
    QLineEdit* serialEdit;
    QComboBox* resultCombo;
    QDateEdit* fromEdit;  // at its minimum: any day
    QDateEdit* toEdit;
    QTableView* table;
    QPushButton* openLogButton;
    QLabel* statusLabel;
    HistoryModel model;
    QSortFilterProxyModel* sorted;

signals:
    void Loaded();

private:
    struct Answer {
        std::vector<RunRecord> records;
        bool more = false;  // more matched than are shown
        std::string error;
    };

    void Show(Answer answer);

    std::string stateDir;
    QTimer typing;  // filters take effect once typing pauses
    QFutureWatcher<Answer> reading;
    bool readAgain = false;
    // Set when the window goes: a reading under way stops at its next record.
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
};
