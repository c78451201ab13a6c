#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/modem_port.h"
#include "platform/clock.h"

// A modem on a line, scripted per speed: "AT+CSQ\r" written at a speed that
// has a reply makes that reply arrive `delayMs` later on the given clock.
// Bytes on the line stay in the driver's buffer across Close and Open, as a
// late reply does between two probe steps.
class TimedLinePort : public ModemPort {
public:
    struct Reply {
        std::string text;
        uint32_t delayMs = 20;
    };

    explicit TimedLinePort(Clock& clock) : clock(clock) {}

    // Bytes that reach the port at `tick`.
    void Arrive(const std::string& bytes, uint32_t tick)
    {
        auto at = line.end();
        while (at != line.begin() && !Reached(std::prev(at)->tick, tick))
            --at;
        line.insert(at, Chunk{tick, bytes});
    }

    bool IsOpen() const override { return open; }

    bool Open(const std::string& device, int baudRate) override
    {
        if (open)
            return true;
        openedDevices.push_back(device);
        openedRates.push_back(baudRate);
        if (onOpen)
            onOpen();
        if (refusedRates.count(baudRate) || refuseAll)
            return false;
        open = true;
        rate = baudRate;
        return true;
    }

    bool Close() override
    {
        const bool was = open;
        open = false;
        return was;
    }

    int Write(const char* data, int length) override
    {
        if (!open)
            return -1;
        if (length <= 0)
            return 0;
        const std::string bytes(data, static_cast<size_t>(length));
        written += bytes;
        const auto reply = replies.find(rate);
        if (bytes == "AT+CSQ\r" && reply != replies.end())
            Arrive(reply->second.text, clock.GetTickCount() + reply->second.delayMs);
        return length;
    }

    int BytesWaiting() override
    {
        if (!open)
            return 0;
        int count = 0;
        for (const Chunk& chunk : line)
            if (Reached(chunk.tick, clock.GetTickCount()))
                count += static_cast<int>(chunk.bytes.size());
        return count;
    }

    int Read(char* buffer, int capacity) override
    {
        if (!open)
            return 0;
        int got = 0;
        while (got < capacity && !line.empty() && Reached(line.front().tick, clock.GetTickCount())) {
            std::string& bytes = line.front().bytes;
            const size_t take = std::min(bytes.size(), static_cast<size_t>(capacity - got));
            bytes.copy(buffer + got, take);
            bytes.erase(0, take);
            got += static_cast<int>(take);
            if (bytes.empty())
                line.pop_front();
        }
        return got;
    }

    // When the next bytes not yet arrived reach the port; none when the
    // line holds nothing more.
    std::optional<uint32_t> NextArrival() const
    {
        for (const Chunk& chunk : line)
            if (!Reached(chunk.tick, clock.GetTickCount()))
                return chunk.tick;
        return std::nullopt;
    }

    std::map<int, Reply> replies;  // by baud rate
    std::set<int> refusedRates;
    bool refuseAll = false;
    std::function<void()> onOpen;  // called on every attempt to open

    std::vector<std::string> openedDevices;
    std::vector<int> openedRates;
    std::string written;

private:
    // Tick comparison that survives the counter's wrap.
    static bool Reached(uint32_t tick, uint32_t now) { return static_cast<int32_t>(now - tick) >= 0; }

    struct Chunk {
        uint32_t tick;
        std::string bytes;
    };

    Clock& clock;
    bool open = false;
    int rate = 0;
    std::deque<Chunk> line;  // in order of arrival
};
