/*
 * Turns a run record into a printed label and a line in labels.jsonl. LoadLabelSetup decides once,
 * from --label and --printer, whether labels are ZPL templates or drawn PNGs, and MakeLabel fills
 * that source with a run's values. LabelPrinter queues each print on its JobThread, where PrintNow
 * makes the label, writes its file when the destination reads one, sends it and appends the
 * outcome; the outcome reaches the caller's callback when Deliver runs on the caller's thread.
 * FindLabelledRun and ScanMatches serve reprints and scan checks.
 */
#include "records/labels/label_service.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "records/labels/label_draw.h"
#include "platform/descriptor.h"
#include "platform/write_all.h"
#include "records/record_store.h"

// Each line becomes one row of text on the drawn label; FillText fills the ${name}s, and a name it
// does not know stays as written.
const char kDrawnLabelLines[] = "MDN ${mdn}\nMIN ${min}\nSN ${serial}\n${station} ${slot}\n${time}\nRUN ${run}";

namespace {

// Splits on '\n', drops one '\r' from each line's end, and trims empty lines only at the end, so
// "a\r\n\nb\n\n" gives "a", "", "b"; empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Only the printable ASCII of a value is drawn: the rest has no glyph.
std::string Drawable(const std::string& text)
{
    // Each byte of a multi-byte UTF-8 character becomes its own '?', so one such character prints
    // as two or more.
    std::string out;
    for (const char c : text)
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// ReadAll's result is used as an errno value, 0 for success; a failed open takes errno instead, so
// one message covers both.
bool ReadFile(const std::string& path, std::string& text, std::string& problem)
{
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int error = fd.Valid() ? ReadAll(fd.Get(), text) : errno;
    if (error != 0)
        problem = "--label " + path + ": " + std::strerror(error);
    return error == 0;
}

}  // namespace

// The printer is parsed first, so a bad --printer is reported even when the label is also wrong.
std::optional<LabelSetup> LoadLabelSetup(const std::string& label, const std::string& printer,
                                         std::string& problem)
{
    LabelSetup setup;
    auto destination = ParsePrinter(printer, problem);
    if (!destination)
        return std::nullopt;
    setup.printer = *destination;
    // The word drawn chooses the built-in lines and reads no file.
    if (label == "drawn") {
        setup.kind = LabelSetup::Kind::Drawn;
        setup.source = kDrawnLabelLines;
        return setup;
    }
    if (!ReadFile(label, setup.source, problem))
        return std::nullopt;
    // A label start in all upper or all lower case makes the file a ZPL template, with the kind
    // left at its default; it is checked whole here, so a bad ${name} fails at start rather than
    // at the first print.
    if (setup.source.find("^XA") != std::string::npos || setup.source.find("^xa") != std::string::npos) {
        if (auto wrong = ZplTemplateProblem(setup.source)) {
            problem = "--label " + label + ": " + *wrong;
            return std::nullopt;
        }
        return setup;
    }
    // Any other file gives a drawn label's lines and must hold at least one line that is not
    // empty.
    setup.kind = LabelSetup::Kind::Drawn;
    if (Lines(setup.source).empty()) {
        problem = "--label " + label + ": no lines to draw, and no ZPL label (^XA … ^XZ)";
        return std::nullopt;
    }
    return setup;
}

// Serial "A1" and MDN "5551234" give "SN A1 MDN 5551234"; an empty serial leaves two spaces after
// SN.
std::string LabelCode(const LabelValues& values)
{
    return "SN " + values.serial + " MDN " + values.mdn;
}

// An empty scan never matches, and an empty serial is skipped so that it cannot stand for a match.
bool ScanMatches(const std::string& scan, const LabelValues& values)
{
    if (scan.empty())
        return false;
    return scan == LabelCode(values) || (!values.serial.empty() && scan == values.serial) || scan == values.mdn;
}

// `problem` is cleared first, so the caller can test it alone for success.
std::string MakeLabel(const LabelSetup& setup, const LabelValues& values, std::string& extension,
                      std::string& problem)
{
    problem.clear();
    switch (setup.kind) {
    case LabelSetup::Kind::Zpl: {
        extension = "zpl";
        std::string zpl = FillZpl(setup.source, values);
        if (zpl.empty())
            problem = ZplTemplateProblem(setup.source).value_or("the template made no label");
        return zpl;
    }
    case LabelSetup::Kind::Drawn: {
        extension = "png";
        std::vector<std::string> lines;
        // Values are filled in before Drawable, so a value's own unprintable bytes also print as
        // '?'.
        for (const std::string& line : Lines(setup.source))
            lines.push_back(Drawable(FillText(line, values)));
        return DrawLabelPng(lines, LabelCode(values), problem);
    }
    }
    return {};
}

// Builds the object with its keys in a fixed order, makes sure the folder exists and appends one
// line; the fsync means an empty return comes only once the line is on disk.
std::string AppendLabelLine(const std::string& stateDir, const LabelLine& line)
{
    nlohmann::ordered_json json;
    json["event"] = line.event;
    json["at"] = FormatUtcTimestamp(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    if (line.record != nullptr) {
        json["run"] = RunIdOf(*line.record);
        json["started_at"] = FormatUtcTimestamp(line.record->startedAt);
        json["mdn"] = line.record->mdn;
        // A record without a serial or station writes null for it, where the empty optional fields
        // below are left out.
        json["serial"] = line.record->serial ? nlohmann::ordered_json(*line.record->serial) : nullptr;
        json["station"] = line.record->station ? nlohmann::ordered_json(*line.record->station) : nullptr;
    }
    if (!line.slot.empty())
        json["slot"] = line.slot;
    if (!line.operator_.empty())
        json["operator"] = line.operator_;
    if (!line.printer.empty())
        json["printer"] = line.printer;
    if (!line.label.empty())
        json["label"] = line.label;
    if (!line.reason.empty())
        json["reason"] = line.reason;
    // The scan and its result are written only when the match result is set.
    if (line.matches) {
        json["scan"] = line.scan;
        json["scan_matches"] = *line.matches;
    }
    // Indent -1 keeps the object on one line; error_handler_t::replace turns invalid UTF-8 in a
    // value into U+FFFD instead of throwing.
    const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::string path = stateDir + "/labels.jsonl";
    // The folder is made 0700 and the file 0600, for the owner only; O_NOFOLLOW refuses a symbolic
    // link in the file's place.
    if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST)
        return "Label record not written: " + stateDir + ": " + std::strerror(errno);
    const Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid())
        return "Label record not written: " + path + ": " + std::strerror(errno);
    if (const int error = WriteAll(fd.Get(), text); error != 0)
        return "Label record not written: " + path + ": " + std::strerror(error);
    if (::fsync(fd.Get()) != 0)
        return "Label record not written: " + path + ": " + std::strerror(errno);
    return {};
}

LabelPrinter::LabelPrinter(LabelSetup setup, std::string stateDir, int limitMs)
    : setup(std::move(setup)), stateDir(std::move(stateDir)), limitMs(limitMs)
{
}

namespace {

// Writes the label's file under labels/ in the state folder for lp or a
// program to read; its path, or empty with `problem` set.
std::string WriteLabelFile(const std::string& stateDir, const std::string& name, const std::string& bytes,
                           std::string& problem)
{
    const std::string folder = stateDir + "/labels";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = folder + ": " + std::strerror(errno);
        return {};
    }
    const std::string path = folder + "/" + name;
    // The name is the run and extension, such as 12.zpl, so a reprint of the same run truncates
    // and rewrites that file.
    const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    int error = fd.Valid() ? WriteAll(fd.Get(), bytes) : errno;
    // Synced before lp or the program is started on it.
    if (error == 0 && ::fsync(fd.Get()) != 0)
        error = errno;
    if (error != 0) {
        problem = path + ": " + std::strerror(error);
        return {};
    }
    return path;
}

// The print itself, on the printer's thread.
LabelOutcome PrintNow(const LabelSetup& setup, const std::string& stateDir, int limitMs, const RunRecord& record,
                      const std::string& slot, const std::optional<std::string>& reprintReason)
{
    // Each step runs only while `problem` is empty, so the first failure is the one reported; the
    // outcome goes to labels.jsonl whether it printed or not.
    LabelOutcome outcome;
    outcome.values = LabelValuesOf(record, slot);
    std::string extension;
    std::string problem;
    LabelJob job;
    job.bytes = MakeLabel(setup, outcome.values, extension, problem);
    // Only ZPL goes to lp as raw; a drawn PNG is left for CUPS to convert.
    job.raw = setup.kind == LabelSetup::Kind::Zpl;
    job.title = "vavavediza run " + outcome.values.run;
    if (problem.empty() && setup.printer.NeedsFile())
        job.file = WriteLabelFile(stateDir, outcome.values.run + "." + extension, job.bytes, problem);
    if (problem.empty())
        problem = SendLabel(setup.printer, job, limitMs);
    outcome.printed = problem.empty();
    outcome.text = outcome.printed ? "label printed" : "label not printed: " + problem;

    LabelLine line;
    line.event = reprintReason ? "reprint" : "print";
    line.record = &record;
    line.slot = slot;
    line.printer = setup.printer.text;
    line.label = outcome.text;
    line.reason = reprintReason.value_or("");
    outcome.recordProblem = AppendLabelLine(stateDir, line);
    return outcome;
}

}  // namespace

// The lambda takes copies of the setup, folder, limit, record and slot, so the job on the
// printer's thread touches neither this object's fields nor the caller's record. The job returns a
// second function, which Deliver later runs on the caller's thread.
void LabelPrinter::Print(const RunRecord& record, const std::string& slot, Printed done,
                         std::optional<std::string> reprintReason)
{
    thread.Post([setup = setup, stateDir = stateDir, limitMs = limitMs, record, slot, done = std::move(done),
                 reprintReason = std::move(reprintReason)]() mutable {
        // Held by shared_ptr so every copy of the returned function refers to one outcome.
        auto outcome = std::make_shared<LabelOutcome>(PrintNow(setup, stateDir, limitMs, record, slot, reprintReason));
        return std::function<void()>([outcome, done = std::move(done)] {
            if (done)
                done(*outcome);
        });
    });
}

void LabelPrinter::Flush()
{
    thread.WaitMade();
    thread.Deliver();
}

// Reads only successful runs and takes the first whose MDN or run id equals `which`; the
// callback's false return ends the scan there.
std::optional<RunRecord> FindLabelledRun(const RecordStore& store, const std::string& which, std::string& problem)
{
    HistoryFilter filter;
    filter.result = RunOutcome::Success;
    std::optional<RunRecord> found;
    std::string error;
    const bool read = store.Scan(
        filter,
        [&](RunRecord&& record) {
            if (record.mdn == which || RunIdOf(record) == which) {
                found = std::move(record);
                return false;
            }
            return true;
        },
        &error);
    // A failed read is reported even when a match was found before it.
    if (!read) {
        problem = error;
        return std::nullopt;
    }
    if (!found)
        problem = "no successful run of MDN " + which + " or run " + which + " in " + store.RecordsPath();
    return found;
}
