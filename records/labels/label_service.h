#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/labels/label_printer.h"
#include "records/labels/label_template.h"
#include "platform/job_thread.h"
#include "records/run_record.h"

// What a station prints after each pass: the label and where it goes.
struct LabelSetup {
    enum class Kind { Zpl, Drawn };
    Kind kind = Kind::Zpl;
    // ZPL: the template. Drawn: its lines of text, ${name}s in them.
    std::string source;
    PrinterDestination printer;
};

// The lines of the label the program draws when no template names others.
extern const char kDrawnLabelLines[];

// --label TEMPLATE and --printer DEST: "drawn" is the label the program
// draws (a PNG with the values and a QR code); a file holding ^XA is a ZPL
// template; any other file gives the lines of a drawn label. None, with the
// reason in `problem`, when they make no label.
std::optional<LabelSetup> LoadLabelSetup(const std::string& label, const std::string& printer,
                                         std::string& problem);

// The text a drawn label's QR code carries: "SN <serial> MDN <mdn>".
std::string LabelCode(const LabelValues& values);

// Whether a scan of a label is the label printed for these values: its QR
// code's text, or the serial or the MDN printed on it.
bool ScanMatches(const std::string& scan, const LabelValues& values);

// What came of one print: "label printed", or "label not printed: <reason>".
struct LabelOutcome {
    bool printed = false;
    std::string text;
    LabelValues values;  // what the label showed
    // Set when the outcome could not be kept in labels.jsonl.
    std::string recordProblem;
};

// One line of labels.jsonl in the state folder, beside runs.jsonl: the
// runs' records are written before their labels are printed, so each print,
// reprint and scan is a line of its own, naming its run.
struct LabelLine {
    std::string event;  // "print", "reprint", "scan"
    const RunRecord* record = nullptr;
    std::string slot;
    std::string printer;          // print, reprint: the destination as given
    std::string label;            // print, reprint: the outcome's text
    std::string reason;           // reprint: why
    std::string scan;             // scan: what was read
    std::optional<bool> matches;  // scan: whether it is the label printed
    std::string operator_;
};
// Appends the line, synced; the reason when it could not.
std::string AppendLabelLine(const std::string& stateDir, const LabelLine& line);

// Prints labels on a thread of its own, in the order asked: nothing of a
// slow or absent printer reaches the loop that drives the modems. Each
// outcome is kept in labels.jsonl and handed back through Descriptor() and
// Deliver() on the loop's thread.
class LabelPrinter {
public:
    using Printed = std::function<void(const LabelOutcome& outcome)>;

    LabelPrinter(LabelSetup setup, std::string stateDir, int limitMs = PrintLimitMs());

    // Prints the label of `record` (written already); `reprintReason` set
    // makes it a reprint. `done` runs at the Deliver after.
    void Print(const RunRecord& record, const std::string& slot, Printed done,
               std::optional<std::string> reprintReason = std::nullopt);
    int Descriptor() const { return thread.Descriptor(); }
    std::size_t Deliver() { return thread.Deliver(); }
    bool Busy() const { return thread.Outstanding() > 0; }
    // Waits for every print asked, then delivers: a face's end.
    void Flush();

    const LabelSetup& Setup() const { return setup; }
    const std::string& StateDir() const { return stateDir; }

private:
    LabelSetup setup;
    std::string stateDir;
    int limitMs;
    JobThread thread;
};

// The label of these values as its bytes and file extension ("zpl",
// "png"); empty bytes with the reason in `problem` when it cannot be made.
std::string MakeLabel(const LabelSetup& setup, const LabelValues& values, std::string& extension,
                      std::string& problem);

class RecordStore;

// The run a reprint is for: the newest success of MDN `which`, or the
// success whose run (as RunIdOf names it) is `which`. None, with the reason
// in `problem`, when the records hold neither.
std::optional<RunRecord> FindLabelledRun(const RecordStore& store, const std::string& which, std::string& problem);
