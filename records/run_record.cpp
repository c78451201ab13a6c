#include "records/run_record.h"

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct OutcomeName {
    RunOutcome outcome;
    const char* name;
};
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

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

template <typename Value>
ordered_json Nullable(const std::optional<Value>& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Integers only: 9600.0 or "9600" is not a rate.
bool ReadInteger(const json& value, std::int64_t low, std::int64_t high, std::int64_t& out)
{
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(high))
            return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (!value.is_number_integer())
        return false;
    out = value.get<std::int64_t>();
    return out >= low && out <= high;
}

bool RequiredString(const json& object, const char* key, std::string& out)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool NullableString(const json& object, const char* key, std::optional<std::string>& out)
{
    out.reset();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool NullableInt(const json& object, const char* key, std::optional<int>& out)
{
    out.reset();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    std::int64_t value = 0;
    if (!ReadInteger(*it, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value))
        return false;
    out = static_cast<int>(value);
    return true;
}

std::optional<RunRecord> Parse(std::string_view line)
{
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;

    RunRecord record;
    std::string text;
    std::optional<std::string> optionalText;

    if (!RequiredString(object, "port", record.port) ||
        !RequiredString(object, "device", record.device) ||
        !RequiredString(object, "result", text))
        return std::nullopt;
    const auto outcome = RunOutcomeFromString(text);
    if (!outcome)
        return std::nullopt;
    record.result = *outcome;

    if (!NullableString(object, "failed_step", record.failedStep) ||
        !NullableInt(object, "detected_rate", record.detectedRate) ||
        !NullableInt(object, "desired_rate", record.desiredRate) ||
        !RequiredString(object, "mdn", record.mdn) ||
        !RequiredString(object, "min", record.min) ||
        !NullableString(object, "version", record.version) ||
        !NullableInt(object, "signal_dbm", record.signalDbm) ||
        !NullableString(object, "ota", optionalText))
        return std::nullopt;
    if (optionalText) {
        const auto ota = OtaOutcomeFromString(*optionalText);
        if (!ota)
            return std::nullopt;
        record.ota = *ota;
    }

    const auto duration = object.find("duration_ms");
    if (duration == object.end() ||
        !ReadInteger(*duration, 0, std::numeric_limits<std::int64_t>::max(), record.durationMs))
        return std::nullopt;

    if (!RequiredString(object, "started_at", text))
        return std::nullopt;
    const auto started = ParseUtcTimestamp(text);
    if (!started)
        return std::nullopt;
    record.startedAt = *started;

    if (!RequiredString(object, "program_version", record.programVersion) ||
        !NullableString(object, "log_file", record.logFile))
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
    return "error";
}

std::optional<RunOutcome> RunOutcomeFromString(std::string_view text)
{
    for (const auto& entry : kOutcomeNames) {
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

std::string FormatUtcTimestamp(RecordTime time)
{
    using namespace std::chrono;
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
    if (!Digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
        text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
        text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s))
        return std::nullopt;
    std::size_t pos = 19;
    int millis = 0;
    if (text[pos] == '.') {
        ++pos;
        int taken = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (taken < 3)
                millis = millis * 10 + (text[pos] - '0');
            ++taken;
            ++pos;
        }
        if (taken == 0 || taken > 9)
            return std::nullopt;
        for (; taken < 3; ++taken)
            millis *= 10;
    }
    if (pos + 1 != text.size() || text[pos] != 'Z')
        return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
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
        object["result"] = ToString(result);
        object["failed_step"] = Nullable(failedStep);
        object["detected_rate"] = Nullable(detectedRate);
        object["desired_rate"] = Nullable(desiredRate);
        object["mdn"] = mdn;
        object["min"] = min;
        object["version"] = Nullable(version);
        object["signal_dbm"] = Nullable(signalDbm);
        object["ota"] = ota ? ordered_json(ToString(*ota)) : ordered_json(nullptr);
        object["duration_ms"] = durationMs;
        object["started_at"] = FormatUtcTimestamp(startedAt);
        object["program_version"] = programVersion;
        object["log_file"] = Nullable(logFile);
        return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only allocation can fail here; an empty line is skipped by readers.
        return std::string();
    }
}

std::optional<RunRecord> RunRecord::FromJson(std::string_view line)
{
    try {
        return Parse(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
