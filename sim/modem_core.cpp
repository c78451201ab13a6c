/*
 * Simulates a modem's command interpreter as a state machine driven by time points, with no I/O of
 * its own: Receive takes bytes, Advance runs timed events, and replies queue in `output` as items
 * with due times. Receive gathers bytes into lines; HandleLine echoes each line, applies the fault
 * options, then runs the line through Execute on a copy of the state held in Exec, keeping the
 * copy only if every command succeeds. After the reply, HandleLine queues a rate switch, starts
 * the over-air update or starts a restart, according to what the commands asked for. Advance ends
 * restarts, steps the update, streams junk, sends unsolicited lines and lets the signal value
 * drift; NextEvent tells the caller when Advance next has work. Begin fixes the start of the
 * unsolicited and drift schedules, so it comes before the first Advance.
 */
#include "sim/modem_core.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <utility>

#include "link/rates.h"

namespace {

// Longest command line kept; a real modem's buffer is smaller still.
const std::size_t kMaxLine = 512;

// An empty text counts as not all digits.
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
    // The scan stops one character early, so a line shorter than two characters never matches. For
    // "xxat+csq" the result is 2.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if ((line[i] == 'A' || line[i] == 'a') && (line[i + 1] == 'T' || line[i + 1] == 't'))
            return i;
    }
    return std::string::npos;
}

// A number of 10 to 15 digits, as MDN and MIN are stored.
bool IsDirectoryNumber(const std::string& arg, std::string* digits)
{
    // "=5551234567" (10 digits) writes "5551234567" to *digits. Nine or sixteen digits, a sign, or
    // a missing '=' leave *digits untouched and return false.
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
    // With max 2, "=2" gives 2, while "=3" and "=10" are refused.
    if (arg.size() != 2 || arg[0] != '=' || !IsDigit(arg[1]) || arg[1] - '0' > max)
        return false;
    *value = arg[1] - '0';
    return true;
}

// A command line at work: it runs on a copy of the state, so a line that
// fails half-way changes nothing.
struct Exec {
    // `s` is a copy of the state, so a line that fails leaves the modem's state as it was. `info`
    // collects reply lines in command order. `newRate` stays 0 unless +IPR asks for a rate.
    // `restart` and `ota` are requests that HandleLine acts on after it answers.
    Exec(const ModemCore::Options& options, const ModemState& state) : options(options), s(state) {}

    const ModemCore::Options& options;
    ModemState s;
    std::vector<std::string> info;
    int newRate = 0;
    bool restart = false;
    bool ota = false;
};

// Where a basic command's handler reads what follows its number.
struct Cursor {
    // Refers to the body it was built on, so it must not outlive that string.
    const std::string& body;
    std::size_t at = 0;

    bool More() const { return at < body.size(); }
    bool Take(char c)
    {
        if (!More() || body[at] != c)
            return false;
        ++at;
        return true;
    }
    // Up to `max` digits; a longer run leaves the rest for the caller to trip on.
    std::string Digits(std::size_t max)
    {
        std::string digits;
        // Callers pass one digit more than they accept, so an over-long number is caught rather
        // than cut short. For S0=, "2560" reads four digits and is refused; "256" reads three and
        // fails the 255 check.
        while (More() && IsDigit(body[at]) && digits.size() < max)
            digits.push_back(body[at++]);
        return digits;
    }
};

// ---- Basic commands: a letter and a number, some with more after it. ----

bool Echo(const std::string& number, Cursor&, Exec& x)
{
    // A plain "E" counts as E0 and turns echo off; "E2" is refused.
    if (!number.empty() && number != "0" && number != "1")
        return false;
    x.s.echo = number == "1";
    return true;
}

bool Identify(const std::string& number, Cursor&, Exec& x)
{
    // Only I3 is known; "I" and "I0" give ERROR.
    if (number != "3")
        return false;
    x.info.push_back(x.options.version);
    return true;
}

bool RingsRegister(const std::string& number, Cursor& c, Exec& x)
{
    // Only register 0 exists, and "S0" on its own is refused. A reply is zero-padded to three
    // digits: s0 = 7 answers "007".
    if (number != "0" || !c.More())
        return false;
    if (c.Take('?')) {
        const std::string value = std::to_string(x.s.s0);
        x.info.push_back(std::string(3 - std::min<std::size_t>(3, value.size()), '0') + value);
        return true;
    }
    if (!c.Take('='))
        return false;
    const std::string value = c.Digits(4);
    if (value.empty() || value.size() > 3 || std::stoi(value) > 255)
        return false;
    x.s.s0 = std::stoi(value);
    return true;
}

bool SaveProfile(const std::string& number, Cursor& c, Exec& x)
{
    // '&' takes no number and must be followed by W; an optional 0 may come after that. In "&W1",
    // the '1' is left for Execute, which knows no command named '1', so the line fails. The stored
    // rate is the one a +IPR earlier on the same line asked for: "AT+IPR=115200;&W" stores 115200
    // while the modem is still answering at the old rate.
    if (!number.empty() || !c.Take('W'))
        return false;
    c.Take('0');
    x.s.profileSaved = true;
    x.s.storedRate = x.newRate != 0 ? x.newRate : x.s.currentRate;
    return true;
}

struct BasicCommand {
    char name;
    bool (*run)(const std::string& number, Cursor& rest, Exec& x);
};

const BasicCommand kBasicCommands[] = {
    {'E', Echo},           // E0, E1: echo off, on
    {'I', Identify},       // I3: the version line
    {'S', RingsRegister},  // S0=<n>, S0?: rings before auto-answer
    {'&', SaveProfile},    // &W, &W0: save the profile with the rate set on the line
};

// ---- Extended commands: "+NAME" and its argument up to the next ';'. ----

bool SignalQuality(const std::string& arg, Exec& x)
{
    // Any argument is refused, so "+CSQ?" and "+CSQ=?" answer ERROR. An rssi of 20 answers "+CSQ:
    // 20,99".
    if (!arg.empty())
        return false;
    x.info.push_back("+CSQ: " + std::to_string(x.s.rssi) + ",99");
    return true;
}

bool SerialNumber(const std::string& arg, Exec& x)
{
    if (!arg.empty())
        return false;
    x.info.push_back(x.options.serial);
    return true;
}

bool Unlock(const std::string& arg, Exec& x)
{
    // The argument must match "=1," followed by the code exactly.
    if (arg != "=1," + x.options.unlockCode)
        return false;
    x.s.unlocked = true;
    return true;
}

bool StoreMdn(const std::string& arg, Exec& x)
{
    // Since `unlocked` lives in the copy, one line can unlock and store together:
    // "+WSPC=1,<code>;+WMDN=..." works.
    return x.s.unlocked && IsDirectoryNumber(arg, &x.s.mdn);
}

bool StoreMin(const std::string& arg, Exec& x)
{
    return x.s.unlocked && IsDirectoryNumber(arg, &x.s.min);
}

bool Commit(const std::string& arg, Exec& x)
{
    // Commits the MDN and MIN held in the copy, including values set earlier on the same line. The
    // restart itself waits until after the reply.
    if (!x.s.unlocked || arg != "=1")
        return false;
    x.s.committedMdn = x.s.mdn;
    x.s.committedMin = x.s.min;
    ++x.s.commits;
    x.restart = true;
    return true;
}

bool StartUpdate(const std::string& arg, Exec& x)
{
    // A second request is refused both while an update is running and when one was already
    // requested on this line. Because the name stops at the first non-capital letter, the argument
    // here starts at '*'.
    if (arg != "*95955" || x.s.otaRunning || x.ota)
        return false;
    x.ota = true;
    return true;
}

bool CallBearer(const std::string& arg, Exec& x)
{
    return IsSmallSetting(arg, 2, &x.s.cicb);
}

bool FlowControl(const std::string& arg, Exec& x)
{
    // "=2,2" stores "2,2". Each digit must be 0..2.
    if (arg.size() != 4 || arg[0] != '=' || !IsDigit(arg[1]) || arg[2] != ',' ||
        !IsDigit(arg[3]) || arg[1] > '2' || arg[3] > '2')
        return false;
    x.s.ifc = arg.substr(1);
    return true;
}

bool PortRate(const std::string& arg, Exec& x)
{
    // The size limit allows at most seven digits, which keeps stoi within int. "=0009600" (size 8)
    // is taken as 9600; "=00009600" is refused.
    if (arg.size() < 2 || arg[0] != '=' || !AllDigits(arg.substr(1)) || arg.size() > 8)
        return false;
    const int rate = std::stoi(arg.substr(1));
    if (!ModemCore::IsKnownRate(rate))
        return false;
    // Only recorded here: the rate is not changed in the copy. HandleLine queues the switch behind
    // the reply.
    x.newRate = rate;
    return true;
}

struct ExtendedCommand {
    const char* name;
    bool (*run)(const std::string& arg, Exec& x);
};

const ExtendedCommand kExtendedCommands[] = {
    {"CSQ", SignalQuality},  // +CSQ: "+CSQ: <rssi>,99"
    {"GSN", SerialNumber},   // +GSN: the serial number line
    {"WSPC", Unlock},        // +WSPC=1,<code>: unlock with the service code
    {"WMDN", StoreMdn},      // +WMDN=<10..15 digits>, unlocked
    {"WIMI", StoreMin},      // +WIMI=<10..15 digits>, unlocked
    {"WCMT", Commit},        // +WCMT=1, unlocked: commit MDN and MIN, then restart
    {"CDV", StartUpdate},    // +CDV*95955: the over-air update
    {"CICB", CallBearer},    // +CICB=<0..2>
    {"IFC", FlowControl},    // +IFC=<0..2>,<0..2>
    {"IPR", PortRate},       // +IPR=<rate>: takes effect after the answer
};

// Runs a command line from after its "AT"; false at the first command that
// is unknown or refuses its argument.
bool Execute(const std::string& body, Exec& x)
{
    // Spaces and ';' between commands are skipped. An empty body, as in a bare "AT", runs no
    // command and succeeds, so it answers OK.
    Cursor c{body};
    while (c.More()) {
        const char name = body[c.at];
        if (name == ' ' || name == ';') {
            ++c.at;
            continue;
        }
        // The extended name is the run of capital letters after '+', so "+csq" gives an empty name
        // and fails. The argument runs up to the next ';', so an argument can never hold one.
        if (name == '+') {
            const std::size_t start = ++c.at;
            while (c.More() && body[c.at] >= 'A' && body[c.at] <= 'Z')
                ++c.at;
            const std::string extended = body.substr(start, c.at - start);
            std::size_t end = body.find(';', c.at);
            if (end == std::string::npos)
                end = body.size();
            const std::string arg = body.substr(c.at, end - c.at);
            c.at = end;
            const auto* command = std::find_if(
                std::begin(kExtendedCommands), std::end(kExtendedCommands),
                [&](const ExtendedCommand& e) { return extended == e.name; });
            if (command == std::end(kExtendedCommands) || !command->run(arg, x))
                return false;
            continue;
        }
        // A basic command's name is one character, compared exactly, so 'e' is not 'E'. Up to four
        // digits after it form its number.
        ++c.at;
        const std::string number = c.Digits(4);
        const auto* command =
            std::find_if(std::begin(kBasicCommands), std::end(kBasicCommands),
                         [&](const BasicCommand& b) { return b.name == name; });
        if (command == std::end(kBasicCommands) || !command->run(number, c, x))
            return false;
    }
    return true;
}

// Junk during an update comes out in pieces this far apart.
const std::chrono::milliseconds kJunkTick(10);
// Queued output beyond which junk is lost rather than kept: a reader that
// does not keep up must not make the simulator grow.
const std::size_t kJunkBacklog = 64 * 1024;

}  // namespace

// "OK" becomes "\r\nOK\r\n".
std::string FrameLine(const std::string& text)
{
    return "\r\n" + text + "\r\n";
}

// The random generator is seeded from options.seed, so the same seed gives the same garbage, junk
// and drift.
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
    return ProbeRateIndex(rate) >= 0;
}

// Times of unsolicited lines count from `now`. Without drift, driftDue is the largest time point,
// so NextEvent never wakes for it.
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
    // Each byte has its top bit set, so none is ASCII and none can end or start a line.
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
    // Empty output never becomes an item, so every queued byte item has content.
    if (bytes.empty())
        return;
    OutItem item;
    item.bytes = std::move(bytes);
    item.due = due;
    output.push_back(std::move(item));
}

void ModemCore::Receive(const char* data, std::size_t size, int peerRate, Clock::time_point now)
{
    // The peer's rate is tracked even while restarting, so the state shows it at once.
    if (peerRate != state.peerRate) {
        state.peerRate = peerRate;
        Touch();
    }
    // Switched off while restarting: whatever arrives is lost.
    if (state.restarting || size == 0)
        return;

    // With rates that differ, the partial line is dropped and the echo is garbage of the same
    // length as the input.
    if (peerRate != state.currentRate) {
        // Sampled at the wrong speed the bytes are noise, and so is their echo.
        line.clear();
        state.garbledBytes += size;
        Touch();
        if (state.echo && !faults.noEcho && !faults.silent)
            Emit(Garbage(size), now);
        return;
    }

    // The loop stops mid-buffer if a line starts a restart, so the bytes after it are lost. '\n'
    // is ignored and '\r' ends a line. Only the last kMaxLine bytes are kept: 600 bytes with no
    // '\r' keep the final 512.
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
    // An empty prefix is skipped; if it were compared, it would match every command.
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
        return !prefix.empty() && command.compare(0, prefix.size(), prefix) == 0;
    });
}

std::string ModemCore::Damage(std::string reply)
{
    if (!faults.zeroByte && faults.garbageBytes == 0)
        return reply;
    // Bytes go in after a leading "\r\n", so the reply still starts a new line. With zeroByte and
    // 4 garbage bytes, "\r\nOK\r\n" becomes "\r\n", a zero byte, four high bytes, then "OK\r\n".
    // There is one insertion per call, even for several lines.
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
    // The echo comes before the "AT" check, so noise is echoed as well.
    if (state.echo && !faults.noEcho && !faults.silent)
        Emit(received + "\r", now);

    const std::size_t at = FindAtPrefix(received);
    if (at == std::string::npos)
        return;  // noise without a command in it
    const std::string command = received.substr(at);
    // Each command is recorded before the silent check, so a silent modem still logs what it
    // heard.
    state.commands.push_back(command);
    Touch();
    if (faults.silent)
        return;

    // Only "AT" is normalised to capitals; the rest keeps its case, so fault prefixes must match
    // it exactly.
    const std::string key = "AT" + command.substr(2);
    if (Matches(faults.noAnswerOn, key))
        return;
    // Only the first delay whose prefix matches applies. The fault checks after it run in a fixed
    // order, and the first match wins.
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
    if (Matches(faults.errorThenOkOn, key)) {
        Emit(Damage(FrameLine("ERROR") + FrameLine("OK")), due);
        return;
    }
    if (const Faults::LongLine* longLine = LongLineFor(key)) {
        // The line has no ending and no OK; the state is not changed.
        Emit("\r\n" + Junk(longLine->bytes, true), due);
        return;
    }

    // The command log is moved out so Exec does not copy it, and moved back after the state is
    // replaced. Without the swap back, a successful line would wipe the log.
    std::vector<std::string> heard;
    heard.swap(state.commands);
    Exec exec(options, state);
    const bool ok = Execute(key.substr(2), exec);
    if (ok) {
        state = std::move(exec.s);
    }
    state.commands.swap(heard);

    // A quick restart puts the restart reports in the same reply as OK, and the modem is back at
    // once.
    const bool quickRestart = exec.restart && faults.reportWithCommitOk;
    std::string reply;
    if (ok) {
        for (const auto& text : exec.info)
            reply += FrameLine(text);
        reply += FrameLine("OK");
        if (quickRestart) {
            for (const auto& report : options.restartReports)
                reply += FrameLine(report);
        }
    } else {
        reply = FrameLine("ERROR");
    }
    Emit(Damage(reply), due);
    if (!ok)
        return;

    // The switch item shares the reply's due time and comes after it in the queue, so the answer
    // goes out at the old rate.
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
        // Progress counts from the reply's due time, not from when the line was received.
        otaStart = due;
        otaStep = 0;
        junkSent = 0;
        junkDue = due;
        junkCarry.clear();
        // The never-ending line is left out when the same line also commits, because the restart
        // ends the update at once.
        if (faults.longLineDuringOta > 0 && !exec.restart)
            Emit("\r\n" + Junk(faults.longLineDuringOta, true), due);
    }
    // A commit stops any update and drops the partial line. restartDue is counted from the reply's
    // due time.
    if (exec.restart) {
        state.otaRunning = false;
        line.clear();
        if (quickRestart) {
            Restarted();
        } else {
            state.restarting = true;
            restartDue = due + options.restartTime;
        }
    }
    Touch();
}

void ModemCore::Restarted()
{
    state.restarting = false;
    ++state.restarts;
    // Unlocking and echo return to their start values; an rssiAfterRestart below 0 leaves the
    // signal value as it was.
    state.unlocked = false;
    state.echo = options.echo;
    restartDue = Clock::time_point::max();
    if (faults.rssiAfterRestart >= 0) {
        baseRssi = faults.rssiAfterRestart;
        state.rssi = faults.rssiAfterRestart;
    }
    Touch();
}

void ModemCore::FinishRestart(Clock::time_point now)
{
    Restarted();
    // A silent modem still finishes restarting, but sends no reports.
    if (!faults.silent) {
        for (const auto& report : options.restartReports)
            Emit(FrameLine(report), now);
    }
}

ModemCore::Clock::time_point ModemCore::OtaStepDue(int step) const
{
    // The update time is split into lines + 1 equal steps. With otaTime 3000 ms and 4 lines, step
    // k is due 600·k ms after otaStart, and step 5 is the final "+WROM: 1".
    const int lines = std::max(0, options.otaProgressLines);
    return otaStart + options.otaTime * step / (lines + 1);
}

void ModemCore::StepOta(Clock::time_point now)
{
    const int lines = std::max(0, options.otaProgressLines);
    const int step = ++otaStep;
    std::string text;
    // With 4 lines, ERROR replaces step 3; with 0 lines, it replaces step 1. The update stops even
    // when the modem may not speak. Progress for step 1 of 4 lines reads 20%; while a long line is
    // being sent, progress lines stay empty and nothing is sent.
    if (faults.otaError && step == lines / 2 + 1) {
        text = "ERROR";
        state.otaRunning = false;
    } else if (step <= lines) {
        if (faults.longLineDuringOta == 0)
            text = "OTA progress " + std::to_string(100 * step / (lines + 1)) + "%";
    } else {
        text = "+WROM: 1";
        state.otaRunning = false;
        ++state.otaCompleted;
    }
    if (MaySpeak() && !text.empty())
        Emit(FrameLine(text), now);
    Touch();
}

void ModemCore::JunkUntil(Clock::time_point now)
{
    // junkDue is set before any early return, so NextEvent wakes every kJunkTick while the update
    // runs.
    junkDue = now + kJunkTick;
    if (faults.junkDuringOta == 0 || !state.otaRunning || now <= otaStart)
        return;
    // Counted from the start, so the rate holds however often this runs.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - otaStart).count();
    const auto whole = static_cast<std::size_t>(ms / 1000);
    const auto part = static_cast<std::size_t>(ms % 1000);
    // Whole seconds and the rest are scaled separately. At 1000 bytes/s and 2500 ms, this gives
    // 1000·2 + 1000·500/1000 = 2500 bytes.
    const std::size_t total = faults.junkDuringOta * whole + faults.junkDuringOta * part / 1000;
    if (total <= junkSent)
        return;
    const std::size_t owed = total - junkSent;
    // The owed bytes count as sent even when the backlog check below drops them, so lost junk is
    // never sent later.
    junkSent = total;
    const std::size_t backlog = Backlog();
    if (!MaySpeak() || backlog >= kJunkBacklog)
        return;
    // Capped so the queue never grows past kJunkBacklog because of junk.
    Emit(Junk(std::min(owed, kJunkBacklog - backlog), false), now);
}

std::string ModemCore::Junk(std::size_t size, bool oneLine)
{
    // No capitals and no '+': no result or report can form, whatever is
    // around it.
    static const char kText[] = "abcdefghijklmnopqrstuvwxyz0123456789 .,:;-_/#=()";
    // sizeof counts the terminating NUL, which is excluded here.
    const std::size_t kinds = sizeof kText - 1;
    std::string bytes;
    bytes.reserve(size);
    if (oneLine) {
        while (bytes.size() < size)
            bytes.push_back(kText[rng() % kinds]);
        return bytes;
    }
    // Lines of 1 to 79 characters, each ended by "\r\n". A line only partly sent stays in
    // junkCarry, so the next call goes on with it.
    while (bytes.size() < size) {
        if (junkCarry.empty()) {
            const std::size_t length = 1 + rng() % 79;
            for (std::size_t i = 0; i < length; ++i)
                junkCarry.push_back(kText[rng() % kinds]);
            junkCarry += "\r\n";
        }
        const std::size_t take = std::min(size - bytes.size(), junkCarry.size());
        bytes.append(junkCarry, 0, take);
        junkCarry.erase(0, take);
    }
    return bytes;
}

std::size_t ModemCore::Backlog() const
{
    std::size_t bytes = 0;
    for (const auto& item : output)
        bytes += item.bytes.size();
    return bytes;
}

// Returns the first entry with a nonzero size whose prefix matches. The pointer is into `faults`
// and becomes invalid after SetFaults.
const ModemCore::Faults::LongLine* ModemCore::LongLineFor(const std::string& command) const
{
    for (const auto& longLine : faults.longLineOn) {
        if (longLine.bytes > 0 && Matches({longLine.prefix}, command))
            return &longLine;
    }
    return nullptr;
}

void ModemCore::Advance(Clock::time_point now)
{
    if (state.restarting && !faults.neverRestart && now >= restartDue)
        FinishRestart(now);
    // Overdue steps are caught up one by one. Junk is produced up to each step's due time before
    // its line, so the queue keeps their order.
    while (state.otaRunning && now >= OtaStepDue(otaStep + 1)) {
        JunkUntil(OtaStepDue(otaStep + 1));
        StepOta(now);
    }
    if (state.otaRunning)
        JunkUntil(now);
    for (auto& u : unsolicited) {
        if (now < u.due)
            continue;
        if (MaySpeak())
            Emit(FrameLine(u.text), now);
        // A repeating line is sent once per call however many periods were missed, and its due
        // time jumps whole periods past now. With every = 1000, due = 1000 and now = 3500, one
        // line goes out and due becomes 4000. A one-shot line is never due again.
        if (u.every.count() > 0) {
            while (u.due <= now)
                u.due += u.every;
        } else {
            u.due = Clock::time_point::max();
        }
    }
    if (now >= driftDue) {
        // A random step of -1, 0 or +1 within baseRssi ± 3 and 0..31: base 20 wanders over 17..23.
        // A base of 99 never drifts.
        if (baseRssi >= 0 && baseRssi <= 31) {
            const int low = std::max(0, baseRssi - 3);
            const int high = std::min(31, baseRssi + 3);
            const int next = std::clamp(state.rssi + static_cast<int>(rng() % 3) - 1, low, high);
            if (next != state.rssi) {
                state.rssi = next;
                Touch();
            }
        }
        // A drift period of 0 falls back to 1000 ms, so Advance does not run drift on every call.
        const auto period = options.driftPeriod.count() > 0 ? options.driftPeriod
                                                            : std::chrono::milliseconds(1000);
        driftDue = now + period;
    }
}

ModemCore::Clock::time_point ModemCore::NextEvent() const
{
    // With nothing pending, the result is the largest time point. A restart under neverRestart
    // never counts.
    Clock::time_point next = driftDue;
    if (state.restarting && !faults.neverRestart)
        next = std::min(next, restartDue);
    if (state.otaRunning)
        next = std::min(next, OtaStepDue(otaStep + 1));
    if (state.otaRunning && faults.junkDuringOta > 0)
        next = std::min(next, junkDue);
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
    // Setting the base as well makes drift centre on the new value.
    baseRssi = rssi;
    state.rssi = rssi;
    Touch();
}

void ModemCore::SetCurrentRate(int rate)
{
    // Only the state changes here; no SwitchRate item is queued.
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
    // Sent at once, outside the Begin schedule, and dropped while silent or restarting.
    if (MaySpeak())
        Emit(FrameLine(text), now);
}
