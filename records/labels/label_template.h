#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/run_record.h"

// What a label can show of a run: ${mdn} ${min} ${serial} ${station}
// ${slot} ${operator} ${time} ${run}.
struct LabelValues {
    std::string mdn;
    std::string min;
    std::string serial;
    std::string station;   // the host name
    std::string slot;      // the station's slot, or the run's port
    std::string operator_;  // the person signed in; empty where the record names none
    std::string time;      // the run's start, "2026-12-13T03:32:09.123Z"
    std::string run;       // RunIdOf the record
};

// How a run is named on its label and to --reprint: the station's run
// ("17", its claim in the store) where it has one, else its start in the
// compact form of its log's name ("20261213T033209.123Z").
std::string RunIdOf(const RunRecord& record);

// The values of a record; `slot` is the station's name for the slot, or
// empty for the record's port.
LabelValues LabelValuesOf(const RunRecord& record, const std::string& slot = {});

// The value ${name} stands for; none for a name no label knows.
std::optional<std::string> LabelValue(const LabelValues& values, std::string_view name);

// A ZPL template (^XA … ^XZ): each ${name} must sit in a field's data
// (after ^FD, before the next command); the value is written there with
// ^FH hex escapes for every byte that is not plain printable ASCII and for
// ^, ~ and the escape character itself, so that no value can end the field
// or start a command. A field that has no ^FH of its own gets one ("^FH_"
// before its ^FD), its own text escaped to match. Why the template cannot be
// filled, one line; none when it can.
std::optional<std::string> ZplTemplateProblem(std::string_view zpl);
// The label to send; empty when ZplTemplateProblem has something to say.
std::string FillZpl(std::string_view zpl, const LabelValues& values);

// A plain text with ${name}s filled as they are (a drawn label's lines, a
// command's argument); unknown names stay as written.
std::string FillText(std::string_view text, const LabelValues& values);
