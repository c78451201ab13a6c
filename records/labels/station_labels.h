#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/labels/label_service.h"
#include "platform/poll_loop.h"

// One scan as a scanner on the command line gives it: "slot2 990000862471851"
// (the slot, then the code); none for a line that is not one.
struct ScanLine {
    std::string slot;
    std::string code;
};
std::optional<ScanLine> ParseScanLine(const std::string& line);

// What a station does about labels beside its bySlot: a label printed for
// each pass whose record is on disk, and with "scan each label" the scan of
// it asked for and compared with what was printed. The faces (the command
// line's station, the station window) hold one and route each slot's
// written records and the operator's scans to it; it never changes a run's
// result. Slots are named as the station names them.
class StationLabels {
public:
    struct Settings {
        std::optional<LabelSetup> label;  // none: no labels
        bool scanEachLabel = false;
    };
    // What the face is told: a line for the slot's log, and that what the
    // slot's tile shows of its label changed.
    struct Events {
        std::function<void(const std::string& slot, const std::string& line)> said;
        std::function<void(const std::string& slot)> changed;
    };

    struct SlotLabel {
        enum class State { None, Printing, Printed, NotPrinted, ScanWanted, ScanMatched, ScanMismatch };
        State state = State::None;
        // "label printed", "label not printed: …", "Scan the label of MDN …",
        // "label scan matches", "label scan does not match: …".
        std::string text;
    };

    StationLabels(std::string stateDir, Events events, int limitMs = PrintLimitMs());
    ~StationLabels();

    // The settings from now on (a print under way finishes as it began).
    void Configure(Settings settings);
    const Settings& GetSettings() const { return settings; }

    // A slot's run record was written (`problem` empty: it is on disk).
    void RecordWritten(const std::string& slot, const RunRecord& record, const std::string& problem);
    // The operator scanned `code` for the slot. True when the slot waited
    // for its label's scan (compared, told and kept); false when it did not
    // (the scan is someone else's: the modem's).
    bool LabelScan(const std::string& slot, const std::string& code);
    bool WantsLabelScan(const std::string& slot) const;
    bool AnyScanWanted() const;
    // The slot's modem went, or its next run began: its label is history.
    void Clear(const std::string& slot);
    SlotLabel Of(const std::string& slot) const;

    // The printer's answers, on the face's loop.
    int Descriptor() const;
    void Deliver();
    bool Busy() const;
    // Waits for the prints asked, then delivers: the face's end.
    void Flush();

private:
    struct Slot {
        SlotLabel shown;
        std::optional<RunRecord> record;  // of the label printed
        LabelValues values;
        int print = 0;  // which print of the slot an answer is for
    };
    void Set(const std::string& slot, SlotLabel::State state, const std::string& text);

    std::string stateDir;
    Events events;
    int limitMs;
    Settings settings;
    std::unique_ptr<LabelPrinter> printer;
    // Printers replaced while a print was under way, until it answers.
    std::vector<std::unique_ptr<LabelPrinter>> retired;
    std::map<std::string, Slot> bySlot;
    std::shared_ptr<StationLabels*> alive;
};

// The labels' printer on a face's loop: its answers delivered as they come.
// `finished` says when the face is done with it (none: never).
class StationLabelsDriver : public LoopDriver {
public:
    StationLabelsDriver(StationLabels& labels, std::function<bool()> finished = nullptr)
        : labels(labels), finished(std::move(finished))
    {
    }
    NextTick Step() override
    {
        labels.Deliver();
        return {.onInput = labels.Descriptor() >= 0};
    }
    int Descriptor() const override { return labels.Descriptor(); }
    bool Finished() const override { return interrupted || (finished && finished()); }
    // The program ends: a print under way is let finish (its time is
    // bounded).
    void Interrupt() override
    {
        labels.Flush();
        interrupted = true;
    }

private:
    StationLabels& labels;
    std::function<bool()> finished;
    bool interrupted = false;
};
