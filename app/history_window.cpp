/*
 * Shows a state folder's run records in a filterable, sortable table and opens a run's log in a
 * viewer of its own. The filter boxes build a HistoryFilter, and Reload scans the records on a
 * QtConcurrent thread, stopping at kMaxRows or when the shared closing flag is set. The future
 * watcher hands each answer back to Show on the window's thread. A reload asked for while a scan
 * runs sets readAgain, so that scan's answer is dropped and a fresh scan starts. The view reads
 * HistoryModel through a QSortFilterProxyModel that sorts on Qt::UserRole, so view rows reach
 * records only through RecordAtRow.
 */
#include "app/history_window.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <climits>
#include <ctime>

#include "records/history_table.h"
#include "records/record_store.h"

namespace {

// The date edits' minimum, shown as "any day"; Filter treats a date equal to it as no bound at
// all.
const QDate kAnyDay(2000, 1, 1);

// The result combo lists these after "any result", each item carrying the enum's int value, which
// Filter casts back.
constexpr RunOutcome kOutcomes[] = {RunOutcome::Success, RunOutcome::Error, RunOutcome::OpenFailed,
                                    RunOutcome::NoModem, RunOutcome::Interrupted};

QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}

QString Text(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

// Truncates to whole seconds, then goes through localtime_r and strftime; "?" when either fails,
// so a time 12.9 s past the minute shows as :12.
QString LocalTime(RecordTime time)
{
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
    std::tm parts{};
    char text[32];
    if (::localtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return QStringLiteral("?");
    return QString::fromLatin1(text);
}

// Local midnight of `day`, as --since reads a day.
std::optional<RecordTime> DayStart(const QDate& day)
{
    // Empty when the parse fails: Filter then leaves the bound unset, so From stays unbounded and
    // To adds no bound.
    return ParseHistoryTime(day.toString(QStringLiteral("yyyy-MM-dd")).toStdString());
}

// A log named in a record, within the state folder's runs/ and nowhere
// else: a record written by another hand must not open other files.
std::optional<std::string> LogPath(const std::string& stateDir, const std::optional<std::string>& logFile)
{
    // rfind(…, 0) only tests the "runs/" prefix. "runs/a.log" gives stateDir + "/runs/a.log";
    // "runs/", "runs/..", "runs/x/y" and "logs/a.log" all give nothing.
    if (!logFile || logFile->rfind("runs/", 0) != 0)
        return std::nullopt;
    const std::string name = logFile->substr(5);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    return stateDir + "/" + *logFile;
}

}  // namespace

// A full reset, so the proxy and the view drop every index and the selection along with the old
// rows.
void HistoryModel::SetRecords(std::vector<RunRecord> newRecords)
{
    beginResetModel();
    records = std::move(newRecords);
    endResetModel();
}

// A flat table: no index has children.
int HistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(records.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const
{
    // Only display, sort (UserRole) and alignment roles answer; any other role gets an empty
    // QVariant.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::UserRole && role != Qt::TextAlignmentRole))
        return {};
    const RunRecord& r = Record(index.row());
    const bool forSorting = role == Qt::UserRole;
    // Duration and Signal are right-aligned like numbers; the other columns keep the view's
    // default.
    if (role == Qt::TextAlignmentRole) {
        if (index.column() == Duration || index.column() == Signal)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    switch (index.column()) {
    // Sorting uses the time point's raw count, so the order follows time and not the displayed
    // text.
    case Started:
        return forSorting ? QVariant::fromValue<qlonglong>(r.startedAt.time_since_epoch().count())
                          : QVariant(LocalTime(r.startedAt));
    case Result:
        return QString::fromLatin1(ToString(r.result));
    case FailedStep:
        return Text(r.failedStep);
    case Mdn:
        return Text(r.mdn);
    case Min:
        return Text(r.min);
    case Serial:
        return Text(r.serial);
    case Port:
        return Text(r.port);
    case Station:
        return Text(r.station);
    case User:
        return Text(r.user);
    case Duration:
        // Sorts by milliseconds: compared as text, formatted durations such as "9" and "10" would
        // fall out of order.
        return forSorting ? QVariant::fromValue<qlonglong>(r.durationMs) : QVariant(Text(FormatDuration(r.durationMs)));
    case Signal:
        // A run without a signal reading sorts as INT_MIN, below every measured value, and shows a
        // blank cell.
        if (forSorting)
            return r.signalDbm ? QVariant(*r.signalDbm) : QVariant(INT_MIN);
        return r.signalDbm ? QVariant(QStringLiteral("%1 dBm").arg(*r.signalDbm)) : QVariant();
    default:
        return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Indexed by Column, so the titles must follow the enum's order, with exactly ColumnCount
    // entries.
    static const char* const kTitles[ColumnCount] = {"Started", "Result", "Failed Step", "MDN",  "MIN",   "Serial",
                                                     "Port",    "Station", "User",       "Duration", "Signal"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(kTitles[section]) : QVariant();
}

HistoryWindow::HistoryWindow(std::string dir, QWidget* parent) : QDialog(parent), stateDir(std::move(dir))
{
    setWindowTitle(QStringLiteral("History"));
    setWindowFlag(Qt::Window);
    setSizeGripEnabled(true);
    resize(1000, 520);

    mdnEdit = new QLineEdit(this);
    // Digits only; an empty box is accepted too.
    mdnEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), mdnEdit));
    mdnEdit->setClearButtonEnabled(true);
    serialEdit = new QLineEdit(this);
    serialEdit->setClearButtonEnabled(true);
    resultCombo = new QComboBox(this);
    resultCombo->addItem(QStringLiteral("any result"));
    for (const RunOutcome outcome : kOutcomes)
        resultCombo->addItem(QString::fromLatin1(ToString(outcome)), static_cast<int>(outcome));
    auto dayEdit = [this] {
        auto* edit = new QDateEdit(this);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setMinimumDate(kAnyDay);
        edit->setSpecialValueText(QStringLiteral("any day"));
        edit->setDate(kAnyDay);
        return edit;
    };
    fromEdit = dayEdit();
    toEdit = dayEdit();

    auto* filters = new QHBoxLayout;
    auto add = [&](const char* label, QWidget* field) {
        auto* name = new QLabel(QString::fromLatin1(label), this);
        name->setBuddy(field);
        filters->addWidget(name);
        filters->addWidget(field, 1);
    };
    add("&MDN", mdnEdit);
    add("&Serial", serialEdit);
    add("&Result", resultCombo);
    add("&From", fromEdit);
    add("&To", toEdit);

    sorted = new QSortFilterProxyModel(this);
    sorted->setSourceModel(&model);
    // The proxy compares the values data gives for Qt::UserRole: numbers for Started, Duration and
    // Signal, and the same text as shown for the text columns, which ignore the role.
    sorted->setSortRole(Qt::UserRole);
    table = new QTableView(this);
    table->setModel(sorted);
    table->setSortingEnabled(true);
    // Opens with the newest runs on top.
    table->sortByColumn(HistoryModel::Started, Qt::DescendingOrder);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    // One line a row, all rows alike: the view never measures 10,000 rows.
    table->setWordWrap(false);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // resizeColumnsToContents measures only 200 rows, which keeps the first fit quick on a long
    // result.
    table->horizontalHeader()->setResizeContentsPrecision(200);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setAccessibleName(QStringLiteral("Run records"));

    openLogButton = new QPushButton(QStringLiteral("Open &Log"), this);
    openLogButton->setEnabled(false);
    statusLabel = new QLabel(this);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(statusLabel, 1);
    bottom->addWidget(openLogButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(table, 1);
    layout->addLayout(bottom);

    // Text and date edits restart this 250 ms single-shot timer, so typing a value triggers one
    // scan, not one per keystroke. The result combo reloads at once because each choice is a
    // single change.
    typing.setSingleShot(true);
    typing.setInterval(250);
    connect(&typing, &QTimer::timeout, this, &HistoryWindow::Reload);
    auto later = [this] { typing.start(); };
    connect(mdnEdit, &QLineEdit::textChanged, this, later);
    connect(serialEdit, &QLineEdit::textChanged, this, later);
    connect(resultCombo, &QComboBox::currentIndexChanged, this, &HistoryWindow::Reload);
    connect(fromEdit, &QDateEdit::dateChanged, this, later);
    connect(toEdit, &QDateEdit::dateChanged, this, later);
    // Open Log is enabled only while the selected row names a log file; whether that name passes
    // LogPath is checked only on opening.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        openLogButton->setEnabled(!rows.isEmpty() && RecordAtRow(rows.front().row()).logFile.has_value());
    });
    connect(openLogButton, &QPushButton::clicked, this, [this] {
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        if (!rows.isEmpty())
            OpenLog(rows.front().row());
    });
    connect(table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) { OpenLog(index.row()); });
    // If the filters changed during the scan, its answer is discarded and a new scan starts with
    // the current filters; otherwise the result is moved out of the future and shown.
    connect(&reading, &QFutureWatcher<Answer>::finished, this, [this] {
        if (readAgain) {
            readAgain = false;
            Reload();
            return;
        }
        Show(reading.future().takeResult());
    });

    // The first scan starts at construction, and Loaded follows once it is shown.
    Reload();
}

HistoryWindow::~HistoryWindow()
{
    // Set before waiting, so a running scan returns false at its next record instead of reading
    // the whole history while the destructor blocks.
    closing->store(true);
    // A taken result leaves no future to wait for.
    if (reading.isRunning())
        reading.waitForFinished();
}

// Parts match (partial). The serial is trimmed; the MDN box already holds only digits. From
// becomes that day's local midnight. To becomes the start of the following day, so runs on the To
// day itself still fall before the bound.
HistoryFilter HistoryWindow::Filter() const
{
    HistoryFilter filter;
    filter.partial = true;
    filter.mdn = mdnEdit->text().toStdString();
    filter.serial = serialEdit->text().trimmed().toStdString();
    // Index 0 is "any result", which sets no result filter.
    if (resultCombo->currentIndex() > 0)
        filter.result = static_cast<RunOutcome>(resultCombo->currentData().toInt());
    if (fromEdit->date() != kAnyDay)
        filter.since = DayStart(fromEdit->date());
    if (toEdit->date() != kAnyDay) {
        if (const auto start = DayStart(toEdit->date()))
            filter.before = LocalNextDayStart(*start);
    }
    return filter;
}

void HistoryWindow::Reload()
{
    // Stopped so that a pending timeout does not start a second scan once this one is under way.
    typing.stop();
    if (reading.isRunning()) {
        // The filters changed while reading: read once more when it is done.
        readAgain = true;
        return;
    }
    statusLabel->setText(QStringLiteral("Reading the records…"));
    // Filter() is read here, on the window's thread. The worker gets copies of the folder, the
    // filter and the shared flag, and touches no widget.
    reading.setFuture(QtConcurrent::run([dir = stateDir, filter = Filter(), closing = closing] {
        Answer answer;
        // Returning false stops the scan. With kMaxRows 10000, the 10001st match sets more and
        // stops; exactly 10000 matches leave more false. Errors land in answer.error.
        RecordStore(dir).Scan(filter, [&](RunRecord&& record) {
            if (closing->load())
                return false;
            if (answer.records.size() == kMaxRows) {
                answer.more = true;
                return false;
            }
            answer.records.push_back(std::move(record));
            return true;
        }, &answer.error);
        return answer;
    }));
}

void HistoryWindow::Show(Answer answer)
{
    // Columns are fitted only when the table was empty before, so later reloads keep widths the
    // user set; a reload that found no rows lets the next one fit again.
    const bool first = model.rowCount() == 0;
    model.SetRecords(std::move(answer.records));
    if (first)
        table->resizeColumnsToContents();
    // The reset has cleared the selection, so Open Log waits for a row to be chosen again.
    openLogButton->setEnabled(false);
    // An error takes precedence over the "more" note; whatever records were read before it are
    // still shown.
    if (!answer.error.empty()) {
        statusLabel->setText(QStringLiteral("The records cannot be read: ") + Text(answer.error));
    } else if (answer.more) {
        statusLabel->setText(QStringLiteral("The latest %1 runs that match (more are recorded).").arg(kMaxRows));
    } else {
        const int rows = model.rowCount();
        statusLabel->setText(rows == 1 ? QStringLiteral("1 run.") : QStringLiteral("%1 runs.").arg(rows));
    }
    emit Loaded();
}

const RunRecord& HistoryWindow::RecordAtRow(int row) const
{
    // `row` is a proxy row and is mapped to the model's row; the caller must pass a valid one,
    // since Record indexes the vector unchecked.
    return model.Record(sorted->mapToSource(sorted->index(row, 0)).row());
}

QDialog* HistoryWindow::OpenLog(int row)
{
    // Checked against the proxy's row count, so a stale double-click or selection row yields
    // nothing.
    if (row < 0 || row >= sorted->rowCount())
        return nullptr;
    const RunRecord& record = RecordAtRow(row);
    const auto path = LogPath(stateDir, record.logFile);
    if (!path) {
        // A record may name a log that fails LogPath, or name none at all; the message tells the
        // two apart.
        statusLabel->setText(record.logFile ? QStringLiteral("The log's name is not one of a run's log: ") +
                                                  Text(record.logFile)
                                            : QStringLiteral("This run has no log: it never started."));
        return nullptr;
    }
    QFile file(Text(*path));
    if (!file.open(QIODevice::ReadOnly)) {
        statusLabel->setText(QStringLiteral("The log cannot be read: ") + file.errorString());
        return nullptr;
    }
    QString text;
    // Only the last kMaxLogBytes are shown. For a 3 MiB log, reading starts 2 MiB in; the partial
    // first line is skipped, and a note naming the full path goes on top.
    if (file.size() > kMaxLogBytes) {
        file.seek(file.size() - kMaxLogBytes);
        file.readLine();  // the rest of a line cut by the seek
        text = QStringLiteral("[the log's beginning is left out here; the whole log is %1]\n").arg(Text(*path));
    }
    // The bytes are decoded as UTF-8.
    text += QString::fromUtf8(file.readAll());

    // Parented to the window, deleted when closed and shown without modality, so several logs can
    // be open at once.
    auto* viewer = new QDialog(this);
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(QStringLiteral("Log — %1 %2 %3")
                               .arg(Text(record.mdn), LocalTime(record.startedAt), ToString(record.result)));
    viewer->resize(760, 520);
    auto* edit = new QPlainTextEdit(viewer);
    edit->setReadOnly(true);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setFont(QFont(QStringLiteral("monospace")));
    edit->setPlainText(text);
    auto* layout = new QVBoxLayout(viewer);
    layout->addWidget(edit);
    viewer->show();
    return viewer;
}
