#include "sim/modem_core.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

// Longest command line kept; a real modem's buffer is smaller still.
const std::size_t kMaxLine = 512;

bool AllDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Position of the first "AT" in any case; npos when the line has none.
std::size_t FindAtPrefix(const std::string& line)
{
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if ((line[i] == 'A' || line[i] == 'a') && (line[i + 1] == 'T' || line[i + 1] == 't'))
            return i;
    }
    return std::string::npos;
}

// A number of 10 to 15 digits, as MDN and MIN are stored.
bool IsDirectoryNumber(const std::string& arg, std::string* digits)
{
    if (arg.size() < 2 || arg[0] != '=')
        return false;
    std::string value = arg.substr(1);
    if (!AllDigits(value) || value.size() < 10 || value.size() > 15)
        return false;
    *digits = value;
    return true;
}

// "=<d>" with one digit from 0 to max.
bool IsSmallSetting(const std::string& arg, int max, int* value)
{
    if (arg.size() != 2 || arg[0] != '=' || !IsDigit(arg[1]) || arg[1] - '0' > max)
        return false;
    *value = arg[1] - '0';
    return true;
}

}  // namespace

std::string FrameLine(const std::string& text)
{
    return "\r\n" + text + "\r\n";
}

struct ModemCore::Exec {
    ModemState s;
    std::vector<std::string> info;
    int newRate = 0;
    bool restart = false;
    bool ota = false;
};

ModemCore::ModemCore(const Options& options)
    : options(options), faults(options.faults), rng(options.seed)
{
    state.currentRate = options.baudRate;
    state.echo = options.echo;
    state.rssi = options.rssi;
    baseRssi = options.rssi;
}

bool ModemCore::IsKnownRate(int rate)
{
    static const int kRates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

void ModemCore::Begin(Clock::time_point now)
{
    line.clear();
    unsolicited.clear();
    for (const auto& u : options.unsolicited)
        unsolicited.push_back({u.text, now + u.at, u.every});
    driftDue = options.rssiDrift ? now + options.driftPeriod : Clock::time_point::max();
}

std::string ModemCore::Garbage(std::size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(0x80 | (rng() & 0x7F));
    return bytes;
}

bool ModemCore::MaySpeak() const
{
    return !faults.silent && !state.restarting;
}

void ModemCore::Emit(std::string bytes, Clock::time_point due)
{
    if (bytes.empty())
        return;
    OutItem item;
    item.bytes = std::move(bytes);
    item.due = due;
    output.push_back(std::move(item));
}

void ModemCore::Receive(const char* data, std::size_t size, int peerRate, Clock::time_point now)
{
    if (peerRate != state.peerRate) {
        state.peerRate = peerRate;
        Touch();
    }
    // Switched off while restarting: whatever arrives is lost.
    if (state.restarting || size == 0)
        return;

    if (peerRate != state.currentRate) {
        // Sampled at the wrong speed the bytes are noise, and so is their echo.
        line.clear();
        state.garbledBytes += size;
        Touch();
        if (state.echo && !faults.noEcho && !faults.silent)
            Emit(Garbage(size), now);
        return;
    }

    for (std::size_t i = 0; i < size && !state.restarting; ++i) {
        const char c = data[i];
        if (c == '\n')
            continue;
        if (c == '\r') {
            std::string complete;
            complete.swap(line);
            HandleLine(complete, now);
            continue;
        }
        line.push_back(c);
        if (line.size() > kMaxLine)
            line.erase(0, line.size() - kMaxLine);
    }
}

bool ModemCore::Matches(const std::vector<std::string>& prefixes, const std::string& command) const
{
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
        return !prefix.empty() && command.compare(0, prefix.size(), prefix) == 0;
    });
}

std::string ModemCore::Damage(std::string reply)
{
    if (!faults.zeroByte && faults.garbageBytes == 0)
        return reply;
    const std::size_t at = reply.compare(0, 2, "\r\n") == 0 ? 2 : 0;
    std::string inserted = faults.zeroByte ? std::string(1, '\0') : std::string();
    inserted += Garbage(faults.garbageBytes);
    reply.insert(at, inserted);
    return reply;
}

void ModemCore::HandleLine(const std::string& received, Clock::time_point now)
{
    if (received.empty())
        return;
    if (state.echo && !faults.noEcho && !faults.silent)
        Emit(received + "\r", now);

    const std::size_t at = FindAtPrefix(received);
    if (at == std::string::npos)
        return;  // noise without a command in it
    const std::string command = received.substr(at);
    state.commands.push_back(command);
    Touch();
    if (faults.silent)
        return;

    const std::string key = "AT" + command.substr(2);
    if (Matches(faults.noAnswerOn, key))
        return;
    Clock::time_point due = now;
    for (const auto& d : faults.delays) {
        if (Matches({d.prefix}, key)) {
            due = now + d.delay;
            break;
        }
    }

    if (Matches(faults.errorOn, key)) {
        Emit(Damage(FrameLine("ERROR")), due);
        return;
    }
    if (Matches(faults.cmeErrorOn, key)) {
        Emit(Damage(FrameLine("+CME ERROR: " + std::to_string(faults.cmeErrorCode))), due);
        return;
    }

    // Run the line on a copy, so a failing command leaves no half-done change.
    Exec exec;
    std::vector<std::string> heard;
    heard.swap(state.commands);
    exec.s = state;
    const bool ok = Execute(key.substr(2), exec);
    if (ok) {
        state = std::move(exec.s);
    }
    state.commands.swap(heard);

    std::string reply;
    if (ok) {
        for (const auto& text : exec.info)
            reply += FrameLine(text);
        reply += FrameLine("OK");
    } else {
        reply = FrameLine("ERROR");
    }
    Emit(Damage(reply), due);
    if (!ok)
        return;

    if (exec.newRate != 0) {
        // The answer still goes out at the old rate.
        OutItem item;
        item.kind = OutItem::Kind::SwitchRate;
        item.rate = exec.newRate;
        item.due = due;
        output.push_back(item);
    }
    if (exec.ota) {
        state.otaRunning = true;
        otaStart = due;
        otaStep = 0;
    }
    if (exec.restart) {
        state.restarting = true;
        state.otaRunning = false;
        restartDue = due + options.restartTime;
        line.clear();
    }
    Touch();
}

bool ModemCore::Execute(const std::string& body, Exec& exec)
{
    const std::size_t n = body.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = body[i];
        if (c == ' ' || c == ';') {
            ++i;
            continue;
        }
        if (c == '+') {
            std::size_t j = i + 1;
            while (j < n && body[j] >= 'A' && body[j] <= 'Z')
                ++j;
            std::size_t end = body.find(';', j);
            if (end == std::string::npos)
                end = n;
            if (!Extended(body.substr(i + 1, j - i - 1), body.substr(j, end - j), exec))
                return false;
            i = end;
            continue;
        }
        ++i;
        std::string digits;
        while (i < n && IsDigit(body[i]) && digits.size() < 4)
            digits.push_back(body[i++]);
        switch (c) {
        case 'E':
            if (!digits.empty() && digits != "0" && digits != "1")
                return false;
            exec.s.echo = digits == "1";
            break;
        case 'I':
            if (digits != "3")
                return false;
            exec.info.push_back(options.version);
            break;
        case 'S': {
            if (digits != "0" || i >= n)
                return false;
            if (body[i] == '?') {
                ++i;
                std::string value = std::to_string(exec.s.s0);
                exec.info.push_back(std::string(3 - std::min<std::size_t>(3, value.size()), '0') + value);
                break;
            }
            if (body[i] != '=')
                return false;
            ++i;
            std::string value;
            while (i < n && IsDigit(body[i]) && value.size() < 4)
                value.push_back(body[i++]);
            if (value.empty() || value.size() > 3 || std::stoi(value) > 255)
                return false;
            exec.s.s0 = std::stoi(value);
            break;
        }
        case '&':
            if (!digits.empty() || i >= n || body[i] != 'W')
                return false;
            ++i;
            if (i < n && body[i] == '0')
                ++i;
            exec.s.profileSaved = true;
            exec.s.storedRate = exec.newRate != 0 ? exec.newRate : exec.s.currentRate;
            break;
        default:
            return false;
        }
    }
    return true;
}

bool ModemCore::Extended(const std::string& name, const std::string& arg, Exec& exec)
{
    ModemState& s = exec.s;
    if (name == "CSQ") {
        if (!arg.empty())
            return false;
        exec.info.push_back("+CSQ: " + std::to_string(s.rssi) + ",99");
        return true;
    }
    if (name == "WSPC") {
        if (arg != "=1," + options.unlockCode)
            return false;
        s.unlocked = true;
        return true;
    }
    if (name == "WMDN" || name == "WIMI") {
        std::string digits;
        if (!s.unlocked || !IsDirectoryNumber(arg, &digits))
            return false;
        (name == "WMDN" ? s.mdn : s.min) = digits;
        return true;
    }
    if (name == "WCMT") {
        if (!s.unlocked || arg != "=1")
            return false;
        s.committedMdn = s.mdn;
        s.committedMin = s.min;
        ++s.commits;
        exec.restart = true;
        return true;
    }
    if (name == "CDV") {
        if (arg != "*95955" || s.otaRunning || exec.ota)
            return false;
        exec.ota = true;
        return true;
    }
    if (name == "CICB")
        return IsSmallSetting(arg, 2, &s.cicb);
    if (name == "IFC") {
        if (arg.size() != 4 || arg[0] != '=' || !IsDigit(arg[1]) || arg[2] != ',' ||
            !IsDigit(arg[3]) || arg[1] > '2' || arg[3] > '2')
            return false;
        s.ifc = arg.substr(1);
        return true;
    }
    if (name == "IPR") {
        if (arg.size() < 2 || arg[0] != '=' || !AllDigits(arg.substr(1)) || arg.size() > 8)
            return false;
        const int rate = std::stoi(arg.substr(1));
        if (!IsKnownRate(rate))
            return false;
        exec.newRate = rate;
        return true;
    }
    return false;
}

void ModemCore::FinishRestart(Clock::time_point now)
{
    state.restarting = false;
    ++state.restarts;
    state.unlocked = false;
    state.echo = options.echo;
    restartDue = Clock::time_point::max();
    if (!faults.silent) {
        for (const auto& report : options.restartReports)
            Emit(FrameLine(report), now);
    }
    Touch();
}

ModemCore::Clock::time_point ModemCore::OtaStepDue(int step) const
{
    const int lines = std::max(0, options.otaProgressLines);
    return otaStart + options.otaTime * step / (lines + 1);
}

void ModemCore::StepOta(Clock::time_point now)
{
    const int lines = std::max(0, options.otaProgressLines);
    const int step = ++otaStep;
    std::string text;
    if (faults.otaError && step == lines / 2 + 1) {
        text = "ERROR";
        state.otaRunning = false;
    } else if (step <= lines) {
        text = "OTA progress " + std::to_string(100 * step / (lines + 1)) + "%";
    } else {
        text = "+WROM: 1";
        state.otaRunning = false;
        ++state.otaCompleted;
    }
    if (MaySpeak())
        Emit(FrameLine(text), now);
    Touch();
}

void ModemCore::Advance(Clock::time_point now)
{
    if (state.restarting && !faults.neverRestart && now >= restartDue)
        FinishRestart(now);
    while (state.otaRunning && now >= OtaStepDue(otaStep + 1))
        StepOta(now);
    for (auto& u : unsolicited) {
        if (now < u.due)
            continue;
        if (MaySpeak())
            Emit(FrameLine(u.text), now);
        if (u.every.count() > 0) {
            while (u.due <= now)
                u.due += u.every;
        } else {
            u.due = Clock::time_point::max();
        }
    }
    if (now >= driftDue) {
        if (baseRssi >= 0 && baseRssi <= 31) {
            const int low = std::max(0, baseRssi - 3);
            const int high = std::min(31, baseRssi + 3);
            const int next = std::clamp(state.rssi + static_cast<int>(rng() % 3) - 1, low, high);
            if (next != state.rssi) {
                state.rssi = next;
                Touch();
            }
        }
        const auto period = options.driftPeriod.count() > 0 ? options.driftPeriod
                                                            : std::chrono::milliseconds(1000);
        driftDue = now + period;
    }
}

ModemCore::Clock::time_point ModemCore::NextEvent() const
{
    Clock::time_point next = driftDue;
    if (state.restarting && !faults.neverRestart)
        next = std::min(next, restartDue);
    if (state.otaRunning)
        next = std::min(next, OtaStepDue(otaStep + 1));
    for (const auto& u : unsolicited)
        next = std::min(next, u.due);
    return next;
}

void ModemCore::SetFaults(const Faults& newFaults)
{
    faults = newFaults;
}

void ModemCore::SetRssi(int rssi)
{
    baseRssi = rssi;
    state.rssi = rssi;
    Touch();
}

void ModemCore::SetCurrentRate(int rate)
{
    state.currentRate = rate;
    Touch();
}

void ModemCore::SetEcho(bool on)
{
    state.echo = on;
    Touch();
}

void ModemCore::SendUnsolicited(const std::string& text, Clock::time_point now)
{
    if (MaySpeak())
        Emit(FrameLine(text), now);
}
