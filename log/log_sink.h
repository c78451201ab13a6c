#pragma once

#include <string>

// The one way anything is written to the log. The text is taken as given:
// no time stamp, prefix or line end is added.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void AddToLog(const std::string& text) = 0;
};
