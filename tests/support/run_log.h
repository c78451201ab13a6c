#pragma once

#include <optional>
#include <string>

// A run's log file without the UTC time that starts each of its lines
// ("2026-12-13T03:32:09.123Z text", or the time alone on an empty line):
// the text the log showed. None when a line does not start with a time.
inline std::optional<std::string> WithoutLineTimes(const std::string& file)
{
    static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    constexpr std::size_t kWidth = sizeof kShape - 1;
    std::string text;
    std::size_t pos = 0;
    while (pos < file.size()) {
        if (file.size() - pos < kWidth)
            return std::nullopt;
        for (std::size_t i = 0; i < kWidth; ++i) {
            const char c = file[pos + i];
            if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i])
                return std::nullopt;
        }
        pos += kWidth;
        if (pos < file.size() && file[pos] == ' ')
            ++pos;
        else if (pos < file.size() && file[pos] != '\n')
            return std::nullopt;
        const std::size_t end = file.find('\n', pos);
        const std::size_t next = end == std::string::npos ? file.size() : end + 1;
        text.append(file, pos, next - pos);
        pos = next;
    }
    return text;
}
