/*
 * Converts run records to and from one-line JSON, and defines the text names of the outcome enums
 * and the UTC timestamp format that records use. Writing builds an ordered nlohmann object, so
 * keys come out in a fixed order. Reading parses with a simdjson DOM parser kept per thread and
 * files each known key's value into a slot. It then checks the fields one by one, and the first
 * missing or mistyped field rejects the line. Each enum's names sit in one small table that is
 * searched linearly in both directions, and timestamps are formatted and parsed by hand to
 * millisecond precision.
 */
#include "records/run_record.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace {

using nlohmann::ordered_json;

struct OutcomeName {
    RunOutcome outcome;
    const char* name;
};
// Both ToString and RunOutcomeFromString search this table, so a name added here is written and
// also accepted.
constexpr OutcomeName kOutcomeNames[] = {
    {RunOutcome::Success, "success"},
    {RunOutcome::Error, "error"},
    {RunOutcome::OpenFailed, "open-failed"},
    {RunOutcome::NoModem, "no-modem"},
    {RunOutcome::Interrupted, "interrupted"},
};

struct OtaName {
    OtaOutcome outcome;
    const char* name;
};
constexpr OtaName kOtaNames[] = {
    {OtaOutcome::Done, "done"},
    {OtaOutcome::Bypassed, "bypassed"},
};

struct StepEndName {
    StepEnd end;
    const char* name;
};
constexpr StepEndName kStepEndNames[] = {
    {StepEnd::Done, "done"},
    {StepEnd::Failed, "failed"},
    {StepEnd::TimedOut, "timed-out"},
    {StepEnd::PortLost, "port-lost"},
    {StepEnd::Stopped, "stopped"},
};

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    // The bound is checked before any character is read: asking for 4 digits from a 3-character
    // text fails without indexing past its end.
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        // Builds the number in base ten: "2026" gives 2, 20, 202, 2026. At most four digits are
        // ever asked for, so this cannot overflow an int.
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// An empty optional becomes JSON null instead of dropping the key, so every key ToJson writes for
// a field is present on the line.
template <typename Value>
ordered_json Nullable(const std::optional<Value>& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Reading uses simdjson: a history of a hundred thousand records must read
// in well under a second, and a tree of nlohmann::json takes longer than
// that to build.
namespace dom = simdjson::dom;

// The record's keys; a key given twice counts with its last value, as in
// every JSON reader that keeps one value a key.
enum Key {
    // The order must match kKeyNames entry for entry. kKeyCount sizes both the name table and
    // Parse's slot array.
    kPort, kDevice, kById, kByPath, kAdapterSerial, kResult, kFailedStep, kDetectedRate, kDesiredRate, kMdn, kMin,
    kSerial, kVersion, kSignalDbm, kOta, kDurationMs, kStartedAt, kStation, kUser, kWorklist, kEntry,
    kProgramVersion, kSteps, kLogFile, kClaim, kReprovision, kOperator, kTransport, kRoundTripMs, kServerSignature,
    kKeyCount
};
constexpr std::string_view kKeyNames[kKeyCount] = {
    "port", "device", "by_id", "by_path", "adapter_serial", "result", "failed_step", "detected_rate",
    "desired_rate", "mdn", "min", "serial", "version", "signal_dbm", "ota", "duration_ms", "started_at",
    "station", "user", "worklist", "entry", "program_version", "steps", "log_file", "claim", "reprovision",
    "operator", "transport", "round_trip_ms", "server_signature",
};

// `next` is where the key is looked for first: the one after the last, as
// this program writes them.
int KeyIndex(std::string_view key, int next)
{
    // On a line in written order, every lookup matches on its first compare: after "port" (0),
    // `next` is 1 and "device" matches at once. Any other order falls back to a full scan, and an
    // unknown key gives -1.
    if (next < kKeyCount && kKeyNames[next] == key)
        return next;
    for (int i = 0; i < kKeyCount; ++i) {
        if (kKeyNames[i] == key)
            return i;
    }
    return -1;
}

bool Text(dom::element value, std::string& out)
{
    std::string_view text;
    // Only a JSON string passes; a number or null fails. The view points into the parser's memory,
    // so it is copied out.
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return false;
    out.assign(text);
    return true;
}

bool OptionalText(const std::optional<dom::element>& value, std::optional<std::string>& out)
{
    // Reset first, so an absent or null value leaves `out` empty instead of holding what it held
    // before; any non-string value fails.
    out.reset();
    if (!value || value->is_null())
        return true;
    std::string text;
    if (!Text(*value, text))
        return false;
    out = std::move(text);
    return true;
}

bool RequiredText(const std::optional<dom::element>& value, std::string& out)
{
    // Absent fails, and so does null, because Text accepts only strings.
    return value && Text(*value, out);
}

// Integers only: 9600.0 or "9600" is not a rate.
bool Integer(dom::element value, std::int64_t low, std::int64_t high, std::int64_t& out)
{
    // A UINT64 value cannot be negative, so only `high` is checked. After that check, u fits in
    // int64 because `high` is an int64.
    if (value.type() == dom::element_type::UINT64) {
        const std::uint64_t u = value.get_uint64().value_unsafe();
        if (u > static_cast<std::uint64_t>(high))
            return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    // Doubles, strings, booleans and null all fail here, so 9600.0 is rejected even though its
    // value is whole.
    if (value.type() != dom::element_type::INT64)
        return false;
    out = value.get_int64().value_unsafe();
    return out >= low && out <= high;
}

bool OptionalInt(const std::optional<dom::element>& value, std::optional<int>& out)
{
    out.reset();
    if (!value || value->is_null())
        return true;
    std::int64_t number = 0;
    if (!Integer(*value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), number))
        return false;
    out = static_cast<int>(number);
    return true;
}

bool OptionalInt64(const std::optional<dom::element>& value, std::optional<std::int64_t>& out)
{
    out.reset();
    if (!value || value->is_null())
        return true;
    std::int64_t number = 0;
    // Only non-negative values pass: a claim of -1 rejects the whole record.
    if (!Integer(*value, 0, std::numeric_limits<std::int64_t>::max(), number))
        return false;
    out = number;
    return true;
}

// Absent or null is false, as in the records written before the field.
bool OptionalBool(const std::optional<dom::element>& value, bool& out)
{
    out = false;
    if (!value || value->is_null())
        return true;
    // Only a JSON boolean passes; 0 or "true" fails.
    return value->get_bool().get(out) == simdjson::SUCCESS;
}

bool Step(dom::element item, StepTiming& step)
{
    dom::object object;
    if (item.get_object().get(object) != simdjson::SUCCESS)
        return false;
    std::optional<dom::element> name, start, duration, end, limit;
    for (const dom::key_value_pair field : object) {
        // Keys are matched in any order. A repeated key keeps its last value, and unknown keys are
        // skipped.
        if (field.key == "limit_ms")
            limit = field.value;
        else if (field.key == "step")
            name = field.value;
        else if (field.key == "start_ms")
            start = field.value;
        else if (field.key == "duration_ms")
            duration = field.value;
        else if (field.key == "end")
            end = field.value;
    }
    std::int64_t startMs = 0;
    std::int64_t durationMs = 0;
    std::string endName;
    // step, start_ms, duration_ms and end are required. Each number must lie within uint32, so the
    // casts below cannot truncate.
    if (!RequiredText(name, step.step) || !start ||
        !Integer(*start, 0, std::numeric_limits<uint32_t>::max(), startMs) || !duration ||
        !Integer(*duration, 0, std::numeric_limits<uint32_t>::max(), durationMs) || !RequiredText(end, endName))
        return false;
    const auto stepEnd = StepEndFromString(endName);
    if (!stepEnd)
        return false;
    // Steps written before their limits were kept have none.
    std::int64_t limitMs = 0;
    // With no limit the value stays 0; a limit that is present must still be a uint32-range
    // integer.
    if (limit && !Integer(*limit, 0, std::numeric_limits<uint32_t>::max(), limitMs))
        return false;
    step.limitMs = static_cast<uint32_t>(limitMs);
    step.startMs = static_cast<uint32_t>(startMs);
    step.durationMs = static_cast<uint32_t>(durationMs);
    step.end = *stepEnd;
    return true;
}

// Absent or null is no steps; anything else must be a list of whole steps.
bool Steps(const std::optional<dom::element>& value, std::vector<StepTiming>& out)
{
    // Cleared first, so a failed or empty read never leaves earlier steps behind.
    out.clear();
    if (!value || value->is_null())
        return true;
    dom::array items;
    if (value->get_array().get(items) != simdjson::SUCCESS)
        return false;
    out.reserve(items.size());
    for (const dom::element item : items) {
        StepTiming step;
        // One bad step fails the whole list, and with it the record.
        if (!Step(item, step))
            return false;
        out.push_back(std::move(step));
    }
    return true;
}

bool Utf8(const std::string& text)
{
    return simdjson::validate_utf8(text.data(), text.size());
}

bool Utf8(const std::optional<std::string>& text)
{
    return !text || Utf8(*text);
}

// The parser checks the line's bytes, but an escape can still spell text
// that is not UTF-8 (a lone surrogate), which would not write back as
// itself.
bool AllTextIsUtf8(const RunRecord& r)
{
    // Covers every text field of the record and each step's name; the enum fields are not text.
    const bool steps = std::all_of(r.steps.begin(), r.steps.end(), [](const StepTiming& s) { return Utf8(s.step); });
    return steps && Utf8(r.port) && Utf8(r.device) && Utf8(r.byId) && Utf8(r.byPath) && Utf8(r.adapterSerial) &&
           Utf8(r.failedStep) && Utf8(r.mdn) && Utf8(r.min) && Utf8(r.serial) && Utf8(r.version) &&
           Utf8(r.station) && Utf8(r.user) && Utf8(r.worklist) && Utf8(r.programVersion) && Utf8(r.logFile) &&
           Utf8(r.operatorName) && Utf8(r.transport) && Utf8(r.serverSignature);
}

// A line longer than this gets a parser of its own, so that one huge line
// does not leave its buffers with the thread for good.
constexpr std::size_t kKeptParserBytes = 1024 * 1024;

std::optional<RunRecord> Parse(std::string_view line)
{
    // Kept per thread, so repeated reads reuse the parser's and the copy's buffers, and threads
    // never share them.
    thread_local dom::parser keptParser;
    thread_local std::string padded;
    // Lives only for this call, so the buffers for an oversized line are freed on return.
    std::optional<dom::parser> ownParser;
    dom::parser* parser = &keptParser;
    if (line.size() > kKeptParserBytes)
        parser = &ownParser.emplace();
    // simdjson may read up to SIMDJSON_PADDING bytes past the end, so the copy's capacity covers
    // that tail. Passing false to parse tells it not to make a padded copy of its own.
    padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(line);
    dom::element root;
    dom::object object;
    const bool parsed = parser->parse(padded.data(), padded.size(), false).get(root) == simdjson::SUCCESS &&
                        root.get_object().get(object) == simdjson::SUCCESS;
    // After a long line the copy's capacity is dropped by swapping with an empty string, since
    // assign and reserve never shrink it.
    if (line.size() > kKeptParserBytes)
        std::string().swap(padded);
    if (!parsed)
        return std::nullopt;

    // One slot per known key. A key given twice overwrites its slot, so the last value counts.
    std::optional<dom::element> fields[kKeyCount];
    int next = 0;
    for (const dom::key_value_pair field : object) {
        const int index = KeyIndex(field.key, next);
        if (index >= 0) {
            fields[index] = field.value;
            // Expects the following key next, which is the order ToJson writes.
            next = index + 1;
        }
    }

    RunRecord record;
    std::string text;
    std::optional<std::string> optionalText;
    // The checks stop at the first failure, and any failure rejects the whole line, not just the
    // field.
    if (!RequiredText(fields[kPort], record.port) || !RequiredText(fields[kDevice], record.device) ||
        !OptionalText(fields[kById], record.byId) || !OptionalText(fields[kByPath], record.byPath) ||
        !OptionalText(fields[kAdapterSerial], record.adapterSerial) || !RequiredText(fields[kResult], text))
        return std::nullopt;
    // An unknown result name, even with correct JSON types, makes the line unreadable.
    const auto outcome = RunOutcomeFromString(text);
    if (!outcome)
        return std::nullopt;
    record.result = *outcome;

    if (!OptionalText(fields[kFailedStep], record.failedStep) ||
        !OptionalInt(fields[kDetectedRate], record.detectedRate) ||
        !OptionalInt(fields[kDesiredRate], record.desiredRate) || !RequiredText(fields[kMdn], record.mdn) ||
        !RequiredText(fields[kMin], record.min) || !OptionalText(fields[kSerial], record.serial) ||
        !OptionalText(fields[kVersion], record.version) || !OptionalInt(fields[kSignalDbm], record.signalDbm) ||
        !OptionalText(fields[kOta], optionalText))
        return std::nullopt;
    // Absent or null leaves ota empty; a string that is neither "done" nor "bypassed" rejects the
    // line.
    if (optionalText) {
        const auto ota = OtaOutcomeFromString(*optionalText);
        if (!ota)
            return std::nullopt;
        record.ota = *ota;
    }

    // Required, unlike most numbers: it must be a non-negative integer.
    if (!fields[kDurationMs] ||
        !Integer(*fields[kDurationMs], 0, std::numeric_limits<std::int64_t>::max(), record.durationMs))
        return std::nullopt;

    if (!RequiredText(fields[kStartedAt], text))
        return std::nullopt;
    // For example, "2026-12-13T03:32:09.123Z" passes, while a missing 'Z' or an impossible date
    // rejects the line.
    const auto started = ParseUtcTimestamp(text);
    if (!started)
        return std::nullopt;
    record.startedAt = *started;

    if (!OptionalText(fields[kStation], record.station) || !OptionalText(fields[kUser], record.user) ||
        !OptionalText(fields[kWorklist], record.worklist) || !OptionalInt(fields[kEntry], record.entry) ||
        !RequiredText(fields[kProgramVersion], record.programVersion) || !Steps(fields[kSteps], record.steps) ||
        !OptionalText(fields[kLogFile], record.logFile) || !OptionalInt64(fields[kClaim], record.claim) ||
        !OptionalBool(fields[kReprovision], record.reprovision) ||
        !OptionalText(fields[kOperator], record.operatorName) || !OptionalText(fields[kTransport], record.transport) ||
        !OptionalInt(fields[kRoundTripMs], record.roundTripMs) ||
        !OptionalText(fields[kServerSignature], record.serverSignature))
        return std::nullopt;
    if (line.find("\\u") != std::string_view::npos && !AllTextIsUtf8(record))
        return std::nullopt;
    return record;
}

}  // namespace

const char* ToString(RunOutcome outcome)
{
    for (const auto& entry : kOutcomeNames) {
        if (entry.outcome == outcome)
            return entry.name;
    }
    // A value missing from the table is written as "error".
    return "error";
}

std::optional<RunOutcome> RunOutcomeFromString(std::string_view text)
{
    for (const auto& entry : kOutcomeNames) {
        // Names match exactly and are case sensitive: "Success" is not accepted.
        if (text == entry.name)
            return entry.outcome;
    }
    return std::nullopt;
}

const char* ToString(OtaOutcome outcome)
{
    for (const auto& entry : kOtaNames) {
        if (entry.outcome == outcome)
            return entry.name;
    }
    return "done";
}

std::optional<OtaOutcome> OtaOutcomeFromString(std::string_view text)
{
    for (const auto& entry : kOtaNames) {
        if (text == entry.name)
            return entry.outcome;
    }
    return std::nullopt;
}

const char* ToString(StepEnd end)
{
    for (const auto& entry : kStepEndNames) {
        if (entry.end == end)
            return entry.name;
    }
    return "done";
}

std::optional<StepEnd> StepEndFromString(std::string_view text)
{
    for (const auto& entry : kStepEndNames) {
        if (text == entry.name)
            return entry.end;
    }
    return std::nullopt;
}

std::string FormatUtcTimestamp(RecordTime time)
{
    using namespace std::chrono;
    // floor, unlike a cast, rounds toward the earlier midnight even before 1970, so time - day
    // lies in [0, 24h). For 2026-12-13T03:32:09.123Z, day is 2026-12-13 and the clock reads
    // 03:32:09.123.
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> clock(time - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text;
}

std::optional<RecordTime> ParseUtcTimestamp(std::string_view text)
{
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The size test comes after the year, so indexes 4 to 19 are in range: 19 fixed characters,
    // then at least a '.' or 'Z'.
    if (!Digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
        text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
        text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s))
        return std::nullopt;
    std::size_t pos = 19;
    int millis = 0;
    if (text[pos] == '.') {
        ++pos;
        int taken = 0;
        // Digits after the third are read but dropped, so ".1239" gives 123 ms; the value is
        // truncated, not rounded.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (taken < 3)
                millis = millis * 10 + (text[pos] - '0');
            ++taken;
            ++pos;
        }
        if (taken == 0 || taken > 9)
            return std::nullopt;
        // Short fractions are scaled up: ".5" gives 5, then 50, then 500 ms.
        for (; taken < 3; ++taken)
            millis *= 10;
    }
    // Exactly one 'Z' must end the text; an offset such as "+00:00" or any trailing character
    // fails.
    if (pos + 1 != text.size() || text[pos] != 'Z')
        return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // ok() rejects a day such as February 30 or a month of 13; a seconds value of 60 also fails.
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(millis);
}

std::string RunRecord::ToJson() const
{
    try {
        ordered_json object;
        object["port"] = port;
        object["device"] = device;
        object["by_id"] = Nullable(byId);
        object["by_path"] = Nullable(byPath);
        object["adapter_serial"] = Nullable(adapterSerial);
        object["result"] = ToString(result);
        object["failed_step"] = Nullable(failedStep);
        object["detected_rate"] = Nullable(detectedRate);
        object["desired_rate"] = Nullable(desiredRate);
        object["mdn"] = mdn;
        object["min"] = min;
        object["serial"] = Nullable(serial);
        object["version"] = Nullable(version);
        object["signal_dbm"] = Nullable(signalDbm);
        object["ota"] = ota ? ordered_json(ToString(*ota)) : ordered_json(nullptr);
        object["duration_ms"] = durationMs;
        object["started_at"] = FormatUtcTimestamp(startedAt);
        object["station"] = Nullable(station);
        object["user"] = Nullable(user);
        object["worklist"] = Nullable(worklist);
        object["entry"] = Nullable(entry);
        object["program_version"] = programVersion;
        // Starts as an empty array, so a run with no steps writes [] and not null.
        ordered_json timings = ordered_json::array();
        for (const StepTiming& step : steps) {
            ordered_json item;
            item["step"] = step.step;
            item["start_ms"] = step.startMs;
            item["duration_ms"] = step.durationMs;
            item["end"] = ToString(step.end);
            item["limit_ms"] = step.limitMs;
            timings.push_back(std::move(item));
        }
        object["steps"] = std::move(timings);
        object["log_file"] = Nullable(logFile);
        object["claim"] = Nullable(claim);
        object["reprovision"] = reprovision;
        object["operator"] = Nullable(operatorName);
        // A local port writes none of these three keys; Parse reads their absence as empty.
        if (transport) {
            object["transport"] = *transport;
            object["round_trip_ms"] = Nullable(roundTripMs);
            object["server_signature"] = Nullable(serverSignature);
        }
        // An indent of -1 gives one line with no line breaks, and ensure_ascii false keeps
        // non-ASCII text as raw UTF-8.
        return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only allocation can fail here; an empty line is skipped by readers.
        return std::string();
    }
}

std::optional<RunRecord> RunRecord::FromJson(std::string_view line)
{
    try {
        // Anything Parse throws, such as a failed allocation, turns into nullopt.
        return Parse(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
