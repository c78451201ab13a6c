/*
 * Keeps, per slot name, what the slot's label shows, plus the record and values of the label last
 * printed there. It drives one LabelPrinter and also any printers replaced while a print was under
 * way. RecordWritten starts a print for a successful run whose record is on disk. The printer's
 * answer comes back through a callback that reaches this object only through the shared `alive`
 * pointer, and it returns early when the slot's print counter has moved on. With scanEachLabel a
 * printed label puts the slot in ScanWanted, and LabelScan then compares the operator's code and
 * appends a scan line under the state folder. Every shown change goes through Set, which tells the
 * face.
 */
#include "records/labels/station_labels.h"

#include <algorithm>

// Trailing CR, LF, spaces and tabs are cut first; the slot is then the first word and the code is
// everything after the whitespace that follows it, inner spaces kept: "  slot2  99 00\r\n" gives
// slot "slot2" and code "99 00". A blank line, or one with a single word, gives none.
std::optional<ScanLine> ParseScanLine(const std::string& line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::nullopt;
    const std::size_t space = text.find_first_of(" \t", start);
    if (space == std::string::npos)
        return std::nullopt;
    const std::size_t code = text.find_first_not_of(" \t", space);
    if (code == std::string::npos)
        return std::nullopt;
    return ScanLine{text.substr(start, space - start), text.substr(code)};
}

// `alive` holds a pointer to this object that the printer's callbacks keep only weakly; the
// destructor nulls it, so a callback that still locks it finds nothing to touch.
StationLabels::StationLabels(std::string stateDir, Events events, int limitMs)
    : stateDir(std::move(stateDir)),
      events(std::move(events)),
      limitMs(limitMs),
      alive(std::make_shared<StationLabels*>(this))
{
}

StationLabels::~StationLabels()
{
    *alive = nullptr;
}

void StationLabels::Configure(Settings next)
{
    settings = std::move(next);
    // A busy printer is parked in `retired` rather than destroyed, so the print under way can
    // still answer through Deliver; an idle one is simply dropped. With no label setup, printer
    // stays null and RecordWritten does nothing.
    if (printer && printer->Busy())
        retired.push_back(std::move(printer));
    printer.reset();
    if (settings.label)
        printer = std::make_unique<LabelPrinter>(*settings.label, stateDir, limitMs);
}

void StationLabels::Set(const std::string& name, SlotLabel::State state, const std::string& text)
{
    Slot& slot = bySlot[name];
    slot.shown = {state, text};
    if (events.changed)
        events.changed(name);
}

void StationLabels::RecordWritten(const std::string& name, const RunRecord& record, const std::string& problem)
{
    // Failed runs, and any run while labels are off, leave the slot's shown state as it was.
    if (!printer || record.result != RunOutcome::Success)
        return;
    Slot& slot = bySlot[name];
    slot.record.reset();
    // Bumping print makes any answer still pending for an earlier print of this slot stale, since
    // the callback compares its captured number with the slot's current one.
    const int print = ++slot.print;
    if (!problem.empty()) {
        const std::string text = "label not printed: the run's record is not on disk";
        if (events.said)
            events.said(name, text);
        Set(name, SlotLabel::State::NotPrinted, text);
        return;
    }
    Set(name, SlotLabel::State::Printing, "printing the label");
    std::weak_ptr<StationLabels*> guard = alive;
    // The callback captures name, print number and record by value and reaches this object only
    // through the weak guard.
    printer->Print(record, name, [guard, name, print, record](const LabelOutcome& outcome) {
        const auto self = guard.lock();
        if (!self || *self == nullptr)
            return;
        StationLabels& labels = **self;
        Slot& slot = labels.bySlot[name];
        if (slot.print != print)
            return;  // the slot has moved on; the outcome is kept all the same
        // Whether a scan is asked for is decided from the settings current when the answer
        // arrives, not those when the print began.
        const bool scan = outcome.printed && labels.settings.scanEachLabel;
        const std::string text = scan ? "label printed; scan it (MDN " + outcome.values.mdn + ")" : outcome.text;
        if (labels.events.said) {
            labels.events.said(name, text);
            if (!outcome.recordProblem.empty())
                labels.events.said(name, outcome.recordProblem);
        }
        // Only a printed label keeps its record and values; they are what LabelScan compares
        // against and logs.
        if (outcome.printed) {
            slot.record = record;
            slot.values = outcome.values;
        }
        labels.Set(name,
                   scan               ? SlotLabel::State::ScanWanted
                   : outcome.printed ? SlotLabel::State::Printed
                                     : SlotLabel::State::NotPrinted,
                   text);
    });
}

bool StationLabels::WantsLabelScan(const std::string& name) const
{
    // After a wrong scan the right one may still come.
    const auto slot = bySlot.find(name);
    return slot != bySlot.end() && (slot->second.shown.state == SlotLabel::State::ScanWanted ||
                                    slot->second.shown.state == SlotLabel::State::ScanMismatch);
}

// Unlike WantsLabelScan, a slot whose last scan mismatched does not count here.
bool StationLabels::AnyScanWanted() const
{
    return std::any_of(bySlot.begin(), bySlot.end(),
                       [](const auto& slot) { return slot.second.shown.state == SlotLabel::State::ScanWanted; });
}

bool StationLabels::LabelScan(const std::string& name, const std::string& code)
{
    // A slot not waiting for a scan is left untouched and false tells the caller the code belongs
    // elsewhere. A wrong scan moves the slot to ScanMismatch, which still wants a scan, so the
    // operator can try again.
    if (!WantsLabelScan(name))
        return false;
    Slot& slot = bySlot[name];
    const bool matches = ScanMatches(code, slot.values);
    const std::string text = matches ? "label scan matches"
                                     : "label scan does not match: scanned " + code + ", the label printed carries " +
                                           LabelCode(slot.values);
    LabelLine line;
    line.event = "scan";
    // Null when the slot holds no record; otherwise it points into the slot's optional, which
    // stays in place for the append below.
    line.record = slot.record ? &*slot.record : nullptr;
    line.slot = name;
    line.scan = code;
    line.matches = matches;
    // A failure to log the scan is told to the face but does not change the match result or the
    // state set.
    const std::string problem = AppendLabelLine(stateDir, line);
    if (events.said) {
        events.said(name, text);
        if (!problem.empty())
            events.said(name, problem);
    }
    Set(name, matches ? SlotLabel::State::ScanMatched : SlotLabel::State::ScanMismatch, text);
    return true;
}

void StationLabels::Clear(const std::string& name)
{
    const auto slot = bySlot.find(name);
    if (slot == bySlot.end() || slot->second.shown.state == SlotLabel::State::None)
        return;
    // A label waiting for its scan stays asked for until it is scanned.
    if (slot->second.shown.state == SlotLabel::State::ScanWanted ||
        slot->second.shown.state == SlotLabel::State::Printing)
        return;
    slot->second.record.reset();
    Set(name, SlotLabel::State::None, {});
}

// Uses find, so an unknown slot reads as a default SlotLabel (state None, no text) without adding
// an entry, unlike Set and RecordWritten.
StationLabels::SlotLabel StationLabels::Of(const std::string& name) const
{
    const auto slot = bySlot.find(name);
    return slot == bySlot.end() ? SlotLabel{} : slot->second.shown;
}

int StationLabels::Descriptor() const
{
    // -1 when labels are off; retired printers offer no descriptor here and are reached only when
    // Deliver runs.
    return printer ? printer->Descriptor() : -1;
}

void StationLabels::Deliver()
{
    if (printer)
        printer->Deliver();
    for (auto& old : retired)
        old->Deliver();
    // A retired printer is freed once, after delivering, it is no longer busy.
    std::erase_if(retired, [](const std::unique_ptr<LabelPrinter>& old) { return !old->Busy(); });
}

bool StationLabels::Busy() const
{
    // True while any retired printer remains, even an idle one, until the next Deliver prunes it.
    return (printer && printer->Busy()) || !retired.empty();
}

void StationLabels::Flush()
{
    if (printer)
        printer->Flush();
    for (auto& old : retired)
        old->Flush();
    // Every retired printer is dropped after its flush, whatever it answered.
    retired.clear();
}
