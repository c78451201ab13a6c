#include "station/event_json.h"

#include <nlohmann/json.hpp>

#include "platform/overload.h"

namespace {

using nlohmann::ordered_json;

ordered_json Head(const char* event, const std::string& port, uint32_t tMs)
{
    ordered_json line;
    line["event"] = event;
    line["port"] = port;
    line["t_ms"] = tMs;
    return line;
}

std::string Dump(const ordered_json& line)
{
    // A port named with bytes that are not UTF-8 still gives a line.
    return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

uint32_t EventTick(const ProvisioningEvent& event, uint32_t now)
{
    if (const auto* started = std::get_if<RunStarted>(&event))
        return started->tick;
    return now;
}

std::optional<std::string> EventLine(const std::string& port, uint32_t tMs, const ProvisioningEvent& event)
{
    using Line = std::optional<std::string>;
    return std::visit(
        Overload{
            [&](const RunStarted&) -> Line { return Dump(Head("run-started", port, tMs)); },
            [&](const StepBegun& step) -> Line {
                ordered_json line = Head("step", port, tMs);
                line["index"] = step.index;
                line["count"] = step.count;
                line["step"] = std::string(step.step);
                return Dump(line);
            },
            [&](const WaitBegun& wait) -> Line {
                ordered_json line = Head("wait", port, tMs);
                line["step"] = std::string(wait.step);
                line["limit_ms"] = wait.limitMs;
                return Dump(line);
            },
            [&](const SignalRead& signal) -> Line {
                ordered_json line = Head("signal", port, tMs);
                line["dbm"] = signal.dbm ? ordered_json(*signal.dbm) : ordered_json(nullptr);
                return Dump(line);
            },
            [&](const PortLost&) -> Line { return Dump(Head("port-lost", port, tMs)); },
            // No line of their own: the log is the log's, the run's end is its
            // result line, the rest is not told on the command line.
            [](const LogText&) -> Line { return std::nullopt; },
            [](const SerialRead&) -> Line { return std::nullopt; },
            [](const RateAdopted&) -> Line { return std::nullopt; },
            [](const PortBack&) -> Line { return std::nullopt; },
            [](const RunEnded&) -> Line { return std::nullopt; },
        },
        event);
}

std::string ResultEventLine(const std::string& port, uint32_t tMs, const RunRecord& record)
{
    // The record's own line goes in as it is, so that it is exactly what
    // --json prints.
    const std::string json = record.ToJson();
    std::string line = Dump(Head("result", port, tMs));
    line.pop_back();
    return line + ",\"record\":" + (json.empty() ? "null" : json) + "}";
}
