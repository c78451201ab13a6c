// A line of runs.jsonl as RunRecord reads it, on arbitrary bytes: reading
// never throws, what it accepts is what a second JSON reader finds there,
// and it is written back as one line that reads as the same record. The
// history's look at a line's bytes never rules out a record that its
// filter takes.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "records/history_query.h"
#include "records/run_record.h"

namespace {

// The required text fields, as the JSON itself holds them.
bool TextIs(const nlohmann::json& object, const char* key, const std::string& value)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get<std::string>() == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    // An exception escaping here ends the run as a crash.
    const std::optional<RunRecord> record = RunRecord::FromJson(line);
    if (!record) {
        return 0;
    }

    // Only a JSON object with the record's fields is a record.
    const auto object = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    FUZZ_CHECK(object.is_object());
    FUZZ_CHECK(TextIs(object, "port", record->port) && TextIs(object, "device", record->device) &&
               TextIs(object, "mdn", record->mdn) && TextIs(object, "min", record->min) &&
               TextIs(object, "program_version", record->programVersion) &&
               TextIs(object, "result", ToString(record->result)));
    FUZZ_CHECK(record->durationMs >= 0);
    const auto steps = object.find("steps");
    FUZZ_CHECK(steps == object.end() || steps->is_null() ||
               (steps->is_array() && steps->size() == record->steps.size()));
    for (std::size_t i = 0; i < record->steps.size(); ++i)
        FUZZ_CHECK(TextIs((*steps)[i], "step", record->steps[i].step) &&
                   TextIs((*steps)[i], "end", ToString(record->steps[i].end)));

    // Filters the record matches, whole and in part.
    HistoryFilter filter;
    filter.mdn = record->mdn;
    filter.serial = record->serial.value_or("");
    filter.result = record->result;
    filter.since = record->startedAt;
    filter.before = record->startedAt + std::chrono::milliseconds(1);
    FUZZ_CHECK(filter.Matches(*record));
    FUZZ_CHECK(filter.MayMatch(line));
    filter.partial = true;
    filter.mdn = record->mdn.substr(record->mdn.size() / 2);
    filter.serial = filter.serial.substr(0, filter.serial.size() / 2);
    FUZZ_CHECK(filter.Matches(*record));
    FUZZ_CHECK(filter.MayMatch(line));

    const std::string written = record->ToJson();
    FUZZ_CHECK(written.starts_with("{\"port\":"));
    FUZZ_CHECK(written.find_first_of("\r\n") == std::string::npos);
    const std::optional<RunRecord> again = RunRecord::FromJson(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *record);
    FUZZ_CHECK(again->ToJson() == written);
    return 0;
}
