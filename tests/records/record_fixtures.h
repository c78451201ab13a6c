#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "records/run_record.h"

// 2026-12-13T03:32:09.123Z
inline RecordTime SampleTime()
{
    using namespace std::chrono;
    return sys_days(year(2026) / December / 13) + hours(3) + minutes(32) + seconds(9) +
           milliseconds(123);
}

// A whole successful run: every field has a value.
inline RunRecord SuccessRecord()
{
    RunRecord r;
    r.port = "COM3";
    r.device = "/dev/ttyUSB0";
    r.result = RunOutcome::Success;
    r.detectedRate = 115200;
    r.desiredRate = 9600;
    r.mdn = "5551234567";
    r.min = "5551234567";
    r.version = "REV 4.2.17 BUILD 0913";
    r.signalDbm = -71;
    r.ota = OtaOutcome::Done;
    r.durationMs = 93412;
    r.startedAt = SampleTime();
    r.programVersion = "0.1.0";
    r.logFile = "runs/20261213T033209.123Z-5551234567.log";
    return r;
}

// Test failures show a record as its JSON line.
inline void PrintTo(const RunRecord& record, std::ostream* out)
{
    *out << record.ToJson();
}

// Sets (or with nullopt unsets) an environment variable; puts it back as it
// was when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> saved;
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
