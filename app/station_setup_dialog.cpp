/*
 * Keeps a station's settings in a per-user QSettings file and lets the user edit them in a dialog
 * before a station starts. Load reads the "station" group over the struct's defaults; when the
 * stored store URL holds a password, Load moves it into the session-only password and saves at
 * once. Save writes each field back, the store URL without its password, with owner-only
 * permissions set before and after. The dialog fills its widgets from a copy of the settings and
 * keeps Start and the password field in step with the store field. accept() checks everything and
 * keeps the parsed WorkList before closing.
 */
#include "app/station_setup_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/station_face.h"
#include "records/labels/label_service.h"
#include "link/port_map.h"
#include "link/net_port.h"
#include "platform/descriptor.h"
#include "station/port_lookup.h"
#include "station/serve_address.h"
#include "station/store_choice.h"

namespace {

// ~/.config/vavavediza/vavavediza.conf (XDG_CONFIG_HOME), group "station".
const char kSettingsOwner[] = "vavavediza";

// Every std::string that goes to a widget or to QSettings passes through here, and
// QString::fromStdString reads it as UTF-8.
QString ToQt(const std::string& text)
{
    return QString::fromStdString(text);
}

// The settings name the store's server, its user and the work list: the
// file is the user's alone, and so is its folder. The file is made so
// before anything is written in it, and QSettings' atomic save keeps the
// mode of the file it replaces; it is set again after, whatever it did.
void KeepPrivate(const QString& file)
{
    const QFileInfo info(file);
    // mkpath also succeeds when the folder already exists, so the chmod that follows narrows an
    // existing folder to the owner, not only a new one, whatever the umask made it.
    QDir().mkpath(info.absolutePath());
    ::chmod(QFile::encodeName(info.absolutePath()).constData(), 0700);
    // O_CREAT without O_TRUNC makes an empty file when there is none and leaves an existing file's
    // contents alone. The 0600 given to open applies only on creation, so the fchmod below is what
    // narrows a file that was already there.
    const Descriptor made(::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // When open fails, nothing is changed here, and QSettings' own write decides what happens
    // next.
    if (made.Valid())
        ::fchmod(made.Get(), 0600);
}

}  // namespace

StationSettings StationSettings::Load()
{
    // Every key missing from the file keeps the struct's default: settleMs 2000, the booleans
    // false and the strings empty.
    StationSettings loaded;
    {
        // The inner scope ends this reader before Save, below, opens its own QSettings on the same
        // file.
        QSettings settings(QString::fromLatin1(kSettingsOwner), QString::fromLatin1(kSettingsOwner));
        settings.beginGroup(QStringLiteral("station"));
        loaded.worklist = settings.value(QStringLiteral("worklist")).toString().toStdString();
        // A missing key gives an empty list, so no slots; Complete() is then false, and the
        // station window opens Setup instead of starting.
        for (const QString& slot : settings.value(QStringLiteral("slots")).toStringList())
            loaded.slotPorts.push_back(slot.toStdString());
        // A missing key gives the default passed in, but a value that does not convert gives 0
        // from toUInt, which means a settle time of zero rather than 2000.
        loaded.settleMs = settings.value(QStringLiteral("settleMs"), loaded.settleMs).toUInt();
        loaded.store = settings.value(QStringLiteral("store")).toString().toStdString();
        loaded.sound = settings.value(QStringLiteral("sound"), false).toBool();
        loaded.requireOperator = settings.value(QStringLiteral("requireOperator"), false).toBool();
        loaded.label = settings.value(QStringLiteral("label")).toString().toStdString();
        loaded.printer = settings.value(QStringLiteral("printer")).toString().toStdString();
        loaded.scanEachLabel = settings.value(QStringLiteral("scanEachLabel"), false).toBool();
        loaded.scanModemFirst = settings.value(QStringLiteral("scanModemFirst"), false).toBool();
        loaded.serve = settings.value(QStringLiteral("serve")).toString().toStdString();
    }
    // When the stored URL carries a password, the password is kept only in memory for this session
    // and the URL loses it, so the file stops holding it after the first Load.
    if (StoreUrlHasPassword(loaded.store)) {
        loaded.password = StoreUrlPassword(loaded.store);
        loaded.store = StoreUrlWithoutPassword(loaded.store);
        // Save strips the URL's password anyway; calling it here is what rewrites the file now,
        // rather than at the next change the user makes.
        loaded.Save();
    }
    return loaded;
}

void StationSettings::Save() const
{
    // The organization and application names are the same as in Load, so both open the same file.
    QSettings settings(QString::fromLatin1(kSettingsOwner), QString::fromLatin1(kSettingsOwner));
    // This runs before any setValue: fileName() is known even when the file does not exist yet,
    // and the file is created owner-only before anything goes into it.
    KeepPrivate(settings.fileName());
    settings.beginGroup(QStringLiteral("station"));
    settings.setValue(QStringLiteral("worklist"), ToQt(worklist));
    QStringList names;
    for (const std::string& slot : slotPorts)
        names << ToQt(slot);
    // The slots are stored as one string list in their chosen order, which Load reads back
    // unchanged.
    settings.setValue(QStringLiteral("slots"), names);
    settings.setValue(QStringLiteral("settleMs"), settleMs);
    // The URL is stripped here too, so a password that a caller put into store directly never
    // reaches the file; password itself has no key at all.
    settings.setValue(QStringLiteral("store"), ToQt(StoreUrlWithoutPassword(store)));
    settings.setValue(QStringLiteral("sound"), sound);
    settings.setValue(QStringLiteral("requireOperator"), requireOperator);
    settings.setValue(QStringLiteral("label"), ToQt(label));
    settings.setValue(QStringLiteral("printer"), ToQt(printer));
    settings.setValue(QStringLiteral("scanEachLabel"), scanEachLabel);
    settings.setValue(QStringLiteral("scanModemFirst"), scanModemFirst);
    settings.setValue(QStringLiteral("serve"), ToQt(serve));
    settings.endGroup();
    // sync() writes the file now, so the chmod that follows applies to the file as it was
    // replaced; an atomic save can swap in a new file with a different mode.
    settings.sync();
    ::chmod(QFile::encodeName(settings.fileName()).constData(), 0600);
}

StationSetupDialog::StationSetupDialog(PortMap& portMap, const StationSettings& current, const std::string& stateDir,
                                       QWidget* parent)
    : QDialog(parent), ports(portMap), kept(current)
{
    setWindowTitle(QStringLiteral("Station Setup"));

    // kept, the copy of current, is what Chosen() starts from, so the fields that no widget shows
    // pass through unchanged.
    worklistEdit = new QLineEdit(ToQt(current.worklist), this);
    chooseButton = new QPushButton(QStringLiteral("&Choose\u2026"), this);
    // Because the side buttons are not auto-default, Enter in a line edit goes to Start, the box's
    // default button, rather than opening the file dialog or adding a port.
    chooseButton->setAutoDefault(false);
    auto* worklistRow = new QHBoxLayout;
    worklistRow->addWidget(worklistEdit, 1);
    worklistRow->addWidget(chooseButton);

    slotList = new QListWidget(this);
    slotList->setMinimumWidth(560);
    // The list is filled before the network row is made: the port map's entries come first, then
    // the remembered slots that are absent.
    FillSlots(portMap, current.slotPorts);
    networkSlotEdit = new QLineEdit(this);
    networkSlotEdit->setPlaceholderText(QStringLiteral("rfc2217://HOST:PORT"));
    networkSlotEdit->setAccessibleName(QStringLiteral("Network port"));
    addNetworkSlotButton = new QPushButton(QStringLiteral("Add &network port"), this);
    addNetworkSlotButton->setAutoDefault(false);
    auto* networkRow = new QHBoxLayout;
    networkRow->addWidget(networkSlotEdit, 1);
    networkRow->addWidget(addNetworkSlotButton);
    networkSlotProblem = new QLabel(this);
    networkSlotProblem->setWordWrap(true);
    networkSlotProblem->setTextFormat(Qt::PlainText);
    networkSlotProblem->hide();

    settleSpin = new QSpinBox(this);
    settleSpin->setRange(0, 60000);
    settleSpin->setSingleStep(500);
    settleSpin->setSuffix(QStringLiteral(" ms"));
    // The stored value is an unsigned 32-bit number that may be larger than the spin's maximum;
    // clamping it before the int cast shows 90000 as 60000 instead of letting it wrap.
    settleSpin->setValue(static_cast<int>(std::min<uint32_t>(current.settleMs, 60000)));

    requireOperatorCheck = new QCheckBox(QStringLiteral("Start no run without a signed-in &operator"), this);
    requireOperatorCheck->setChecked(current.requireOperator);

    storeEdit = new QLineEdit(ToQt(current.store), this);
    // The placeholder shows what an empty field stands for, the name StoreDisplayName gives the
    // local store in stateDir.
    storeEdit->setPlaceholderText(QStringLiteral("this machine's store, ") + ToQt(StoreDisplayName("", stateDir)));
    storeEdit->setToolTip(QStringLiteral("Empty for this machine's store in the state folder; "
                                         "postgresql://user@host/database for a workshop's shared server"));
    passwordEdit = new QLineEdit(ToQt(current.password), this);
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(QStringLiteral("from ~/.pgpass"));
    passwordEdit->setToolTip(QStringLiteral("The server's password for this session only: it is never kept. "
                                            "To keep it, put it in ~/.pgpass "
                                            "(host:port:database:user:password, mode 0600)."));
    storeProblem = new QLabel(this);
    storeProblem->setWordWrap(true);
    storeProblem->setTextFormat(Qt::PlainText);
    // One palette is shared by the two problem labels and the problems box, so all three read
    // alike.
    QPalette red = storeProblem->palette();
    red.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    storeProblem->setPalette(red);
    networkSlotProblem->setPalette(red);
    storeProblem->hide();

    labelEdit = new QLineEdit(ToQt(current.label), this);
    labelEdit->setPlaceholderText(QStringLiteral("no labels; a ZPL template, a file of lines, or drawn"));
    labelEdit->setToolTip(QStringLiteral("Printed after each pass: a ZPL template with ${mdn} ${min} ${serial} "
                                         "${station} ${slot} ${operator} ${time} ${run} in its fields, a file of "
                                         "lines for a drawn label, or drawn (a PNG with a QR code)"));
    printerEdit = new QLineEdit(ToQt(current.printer), this);
    printerEdit->setPlaceholderText(QStringLiteral("raw://printer:9100, lp:QUEUE or exec:PROGRAM"));
    scanLabelCheck = new QCheckBox(QStringLiteral("Scan each la&bel"), this);
    scanLabelCheck->setChecked(current.scanEachLabel);
    scanLabelCheck->setToolTip(QStringLiteral("After the print, the tile asks for the label's scan and compares "
                                              "it with what was printed"));
    scanModemCheck = new QCheckBox(QStringLiteral("Scan the &modem first"), this);
    scanModemCheck->setChecked(current.scanModemFirst);
    scanModemCheck->setToolTip(QStringLiteral("Before its run, the modem's serial number is scanned on its tile "
                                              "and must be the one the modem reports"));

    serveEdit = new QLineEdit(ToQt(current.serve), this);
    serveEdit->setPlaceholderText(QStringLiteral("not served; a port (8080) or ADDR:PORT"));
    serveEdit->setToolTip(QStringLiteral("The shop's read-only page of this bench, with /events, /metrics and "
                                         "/records.csv, on 127.0.0.1 unless another address is named"));

    problems = new QPlainTextEdit(this);
    problems->setReadOnly(true);
    problems->setAccessibleName(QStringLiteral("Problems"));
    problems->setPalette(red);
    problems->setMaximumHeight(120);
    problems->hide();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The Ok button is renamed Start and kept as a field, because CheckStore disables it while the
    // store field has a problem.
    startButton = buttons->button(QDialogButtonBox::Ok);
    startButton->setText(QStringLiteral("Start"));

    auto* form = new QFormLayout;
    // Each label names its field, for a screen reader too.
    // A row that is a layout gets a label without a buddy: its own.
    auto* worklistLabel = new QLabel(QStringLiteral("&Work list"), this);
    worklistLabel->setBuddy(worklistEdit);
    form->addRow(worklistLabel, worklistRow);
    form->addRow(QStringLiteral("S&lots"), slotList);
    form->addRow(QString(), networkRow);
    form->addRow(QString(), networkSlotProblem);
    form->addRow(QStringLiteral("Se&ttle time"), settleSpin);
    form->addRow(QString(), requireOperatorCheck);
    form->addRow(QStringLiteral("Claim &store"), storeEdit);
    form->addRow(QStringLiteral("&Password"), passwordEdit);
    form->addRow(QString(), storeProblem);
    form->addRow(QStringLiteral("L&abel"), labelEdit);
    form->addRow(QStringLiteral("P&rinter"), printerEdit);
    form->addRow(QString(), scanLabelCheck);
    form->addRow(QString(), scanModemCheck);
    form->addRow(QStringLiteral("Ser&ve the shop's page on"), serveEdit);
    serveEdit->setAccessibleName(QStringLiteral("Serve the shop's page on"));
    labelEdit->setAccessibleName(QStringLiteral("Label"));
    printerEdit->setAccessibleName(QStringLiteral("Printer"));
    worklistEdit->setAccessibleName(QStringLiteral("Work list"));
    slotList->setAccessibleName(QStringLiteral("Slots"));
    settleSpin->setAccessibleName(QStringLiteral("Settle time"));
    storeEdit->setAccessibleName(QStringLiteral("Claim store"));
    passwordEdit->setAccessibleName(QStringLiteral("Claim store password"));
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(problems);
    layout->addWidget(buttons);

    // An empty result means the file dialog was cancelled, and the path already typed stays.
    connect(chooseButton, &QPushButton::clicked, this, [this] {
        const QString chosen = AskWorkList(worklistEdit->text());
        if (!chosen.isEmpty())
            worklistEdit->setText(chosen);
    });
    connect(addNetworkSlotButton, &QPushButton::clicked, this, &StationSetupDialog::AddNetworkSlot);
    // textChanged fires on every keystroke and on MovePassword's setText, so the problem label,
    // Start and the password field always match the current text.
    connect(storeEdit, &QLineEdit::textChanged, this, [this] { CheckStore(); });
    // editingFinished fires when focus leaves the field or Enter is pressed, so the password is
    // moved once the URL is finished, not under the cursor while it is typed.
    connect(storeEdit, &QLineEdit::editingFinished, this, [this] { MovePassword(); });
    connect(buttons, &QDialogButtonBox::accepted, this, &StationSetupDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &StationSetupDialog::reject);
    // Called once so that the initial store value sets Start's and the password field's enabled
    // state before the dialog is shown.
    CheckStore();
}

void StationSetupDialog::FillSlots(PortMap& portMap, const std::vector<std::string>& chosen)
{
    // unseen starts as the remembered names and loses each name that matches a present port, so
    // what is left after the loop is the remembered slots whose ports are absent.
    std::vector<std::string> unseen = chosen;
    for (const PortEntry& entry : portMap.List()) {
        // The first remembered name that NamesPort accepts for this entry is used and then erased,
        // so one name checks at most one port.
        const auto it = std::find_if(unseen.begin(), unseen.end(),
                                     [&](const std::string& name) { return NamesPort(entry, name); });
        auto* item = new QListWidgetItem(ToQt(entry.name + " \u2014 " + entry.DescriptionWithSlot()), slotList);
        // A matched row keeps the name exactly as it was saved; an unmatched row gets the entry's
        // stable name, which is what the slot is saved under if the user checks it now.
        item->setData(Qt::UserRole, ToQt(it != unseen.end() ? *it : entry.Id().StableName()));
        std::string tip = entry.devicePath;
        if (!entry.byId.empty())
            tip += "\n" + entry.byId;
        if (!entry.byPath.empty())
            tip += "\n" + entry.byPath;
        item->setToolTip(ToQt(tip));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(it != unseen.end() ? Qt::Checked : Qt::Unchecked);
        if (it != unseen.end())
            unseen.erase(it);
    }
    // A slot chosen before whose adapter is not plugged in stays a slot: it
    // waits for its port.
    for (const std::string& name : unseen) {
        // Network ports are not among the port map's entries, so remembered ones land here; they
        // are labelled with their host instead of as not plugged in.
        const std::optional<NetworkPortName> remote = ParseNetworkPortName(name);
        auto* item = new QListWidgetItem(
            ToQt(name + (remote ? " \u2014 network port on " + remote->host : " \u2014 not plugged in")), slotList);
        item->setData(Qt::UserRole, ToQt(name));
        item->setToolTip(ToQt(name));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    // With no ports and no remembered slots the list is empty and no row is selected.
    if (slotList->count() > 0)
        slotList->setCurrentRow(0);
}

void StationSetupDialog::AddNetworkSlot()
{
    // Trimmed so that spaces pasted around the name neither fail the check nor make a second slot.
    const std::string name = networkSlotEdit->text().trimmed().toStdString();
    std::string problem;
    // The form is checked first, and only a well-formed name goes to LookUpSlotPlace; its error
    // text is used as it is, and it is empty when the slot is accepted.
    if (!IsNetworkPortName(name))
        problem = "not a network port: give rfc2217://HOST:PORT";
    else
        problem = LookUpSlotPlace(name, ports).error;
    // The label is set even when the text is empty, so a refusal left from an earlier attempt
    // disappears on success.
    networkSlotProblem->setText(ToQt(problem));
    networkSlotProblem->setVisible(!problem.empty());
    if (!problem.empty())
        return;
    const std::optional<NetworkPortName> added = ParseNetworkPortName(name);
    // Only rows whose data parses as a network name are compared, and the comparison is by
    // Address() rather than text. A match, even an unchecked one, is checked and selected instead
    // of gaining a second row.
    for (int i = 0; i < slotList->count(); ++i) {
        QListWidgetItem* item = slotList->item(i);
        const std::optional<NetworkPortName> listed =
            ParseNetworkPortName(item->data(Qt::UserRole).toString().toStdString());
        if (listed && listed->Address() == added->Address()) {
            item->setCheckState(Qt::Checked);
            slotList->setCurrentItem(item);
            // The field is cleared only when a slot was added or checked again; a refused name
            // stays in it so it can be corrected.
            networkSlotEdit->clear();
            return;
        }
    }
    auto* item = new QListWidgetItem(ToQt(name + " \u2014 network port on " + added->host), slotList);
    item->setData(Qt::UserRole, ToQt(name));
    item->setToolTip(ToQt(name));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
    slotList->setCurrentItem(item);
    networkSlotEdit->clear();
}

StationSettings StationSetupDialog::Chosen() const
{
    // Starting from kept carries over what no widget edits, such as sound.
    StationSettings chosen = kept;
    chosen.worklist = worklistEdit->text().toStdString();
    // Rebuilt in the list's order: present ports, then absent remembered ones, then added network
    // ports; unchecked rows drop out.
    chosen.slotPorts.clear();
    for (int i = 0; i < slotList->count(); ++i) {
        const QListWidgetItem* item = slotList->item(i);
        if (item->checkState() == Qt::Checked)
            chosen.slotPorts.push_back(item->data(Qt::UserRole).toString().toStdString());
    }
    chosen.settleMs = static_cast<uint32_t>(settleSpin->value());
    chosen.requireOperator = requireOperatorCheck->isChecked();
    // A password still inside the URL, one that MovePassword has not yet moved, is split off here
    // too, so the returned store never carries one.
    const std::string url = storeEdit->text().trimmed().toStdString();
    chosen.store = StoreUrlWithoutPassword(url);
    chosen.password = passwordEdit->text().toStdString();
    // The password field wins: the URL's password is used only when the field is empty, and it is
    // ignored when both are given.
    if (chosen.password.empty())
        chosen.password = StoreUrlPassword(url);
    // A store that is not a server takes no password, so whatever was typed or kept is dropped
    // instead of being handed to the session.
    if (!IsServerStore(chosen.store))
        chosen.password.clear();
    chosen.label = labelEdit->text().trimmed().toStdString();
    chosen.printer = printerEdit->text().trimmed().toStdString();
    chosen.scanEachLabel = scanLabelCheck->isChecked();
    chosen.scanModemFirst = scanModemCheck->isChecked();
    chosen.serve = serveEdit->text().trimmed().toStdString();
    return chosen;
}

void StationSetupDialog::CheckStore()
{
    // This is the same StoreChoiceProblem that accept() applies, so Start is disabled exactly when
    // accept() would refuse the store.
    const std::optional<std::string> problem = StoreChoiceProblem(storeEdit->text().trimmed().toStdString());
    storeProblem->setText(problem ? ToQt(*problem) : QString());
    storeProblem->setVisible(problem.has_value());
    startButton->setEnabled(!problem);
    // The password field is usable only for a server store; its text stays when it is disabled,
    // and Chosen() drops it for any other store.
    passwordEdit->setEnabled(IsServerStore(storeEdit->text().trimmed().toStdString()));
}

void StationSetupDialog::MovePassword()
{
    const std::string url = storeEdit->text().trimmed().toStdString();
    if (!StoreUrlHasPassword(url))
        return;
    // A password already typed into its own field is not overwritten by the URL's; the URL is
    // stripped either way.
    if (passwordEdit->text().isEmpty())
        passwordEdit->setText(ToQt(StoreUrlPassword(url)));
    // This setText fires textChanged, so CheckStore runs again on the stripped URL.
    storeEdit->setText(ToQt(StoreUrlWithoutPassword(url)));
}

void StationSetupDialog::ShowProblems(const std::vector<std::string>& lines)
{
    QString text;
    // The lines are joined with newlines and no trailing one; an empty list clears and hides the
    // box, so the problems of an earlier Start disappear.
    for (const std::string& line : lines)
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + ToQt(line);
    problems->setPlainText(text);
    problems->setVisible(!lines.empty());
}

void StationSetupDialog::accept()
{
    // Moved first, so that a password still in the URL field is split off before the settings are
    // read, however Start was reached.
    MovePassword();
    const StationSettings chosen = Chosen();
    // The store's reason is already shown in storeProblem, so this returns without adding anything
    // to the problems box.
    if (StoreChoiceProblem(chosen.store))
        return;
    std::vector<std::string> found;
    // Reset before checking, so that a list parsed by an earlier, refused Start is never what
    // List() returns.
    list.reset();
    if (chosen.worklist.empty()) {
        found.push_back("Choose a work list");
    } else {
        // When ReadWorkList gives no list, its errors become the first problems, and the slot,
        // label and serve checks below add theirs after them.
        CheckedWorkList checked = ReadWorkList(chosen.worklist);
        if (checked.list)
            list = std::move(checked.list);
        else
            found = checked.errors;
    }
    if (chosen.slotPorts.empty())
        found.push_back("Choose at least one slot");
    // The label and the printer go together, so either one alone is a problem. When both are given
    // they are loaded once here, so that a template or printer that does not read is reported
    // before anything starts.
    if (!chosen.label.empty() || !chosen.printer.empty()) {
        std::string problem;
        if (chosen.label.empty() || chosen.printer.empty())
            found.push_back("A label wants its template and its printer");
        else if (!LoadLabelSetup(chosen.label, chosen.printer, problem))
            found.push_back(problem);
    }
    // Only the label is tested, because an empty printer with a label has already been reported
    // above.
    if (chosen.scanEachLabel && chosen.label.empty())
        found.push_back("Scan each label wants a label and a printer");
    if (!chosen.serve.empty()) {
        std::string problem;
        if (!ParseServeAddress(chosen.serve, problem))
            found.push_back("Serve the shop's page on: " + problem);
    }
    ShowProblems(found);
    // Any problem clears list again, so List() only ever holds a list from a Start that closed the
    // dialog.
    if (!found.empty()) {
        list.reset();
        return;
    }
    QDialog::accept();
}

QString StationSetupDialog::AskWorkList(const QString& current)
{
    // The file dialog opens in the folder of the current path; a cancel returns an empty string.
    return QFileDialog::getOpenFileName(this, QStringLiteral("Work List"), QFileInfo(current).path(),
                                        QStringLiteral("Work lists (*.txt *.csv);;All files (*)"));
}
