// vavavediza-sim: a simulated modem on a pseudo-terminal, published under a
// symbolic link that the tool is pointed at (VAVAVEDIZA_PORTS=<link>).

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/standard_streams.h"
#include "sim/modem_core.h"
#include "sim/modem_simulator.h"

namespace {

const char kProgram[] = "vavavediza-sim";

// Prints the message with the program's prefix and a pointer to --help, then exits with status 2;
// main uses 1 when the modem cannot be published and 0 otherwise.
[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    std::exit(2);
}

// Reads a base-10 integer that has to fill the whole text and lie within [min, max]. Empty text,
// trailing characters ("12x"), a strtol range error and values outside the bounds all end in Fail.
// strtol skips leading white space and takes a sign, so " 12" and "+12" both give 12.
long ParseNumber(const std::string& text, long min, long max, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max)
        Fail("invalid " + what + " '" + text + "'");
    return value;
}

// "LEFT:NUMBER", split at the last colon so LEFT may hold colons itself.
std::pair<std::string, long> SplitLast(const std::string& text, const std::string& option,
                                       long min, long max)
{
    // The split uses the last colon: "AT+CSQ:500" gives ("AT+CSQ", 500) and "a:b:250" gives
    // ("a:b", 250). A text with no colon, or with a colon first (an empty left side), is refused
    // here. An empty number after the colon fails in ParseNumber.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        Fail("option --" + option + " wants VALUE:NUMBER, got '" + text + "'");
    return {text.substr(0, colon),
            ParseNumber(text.substr(colon + 1), min, max, "number in --" + option)};
}

std::chrono::milliseconds Ms(long value)
{
    return std::chrono::milliseconds(value);
}

// One day in milliseconds; the upper bound for every time value that an option takes.
const long kMaxMs = 24L * 3600 * 1000;

// Filled by Parse. main hands `options` to ModemSimulator; `link` and `stateFile` stay in main.
struct Settings {
    ModemSimulator::Options options;
    std::string link;
    std::string stateFile;
    bool help = false;
};

// One row per option: how --help shows it and what it does. `option` is
// the option as named on the command line, for messages.
struct OptionRow {
    const char* name;   // nullptr: a heading in --help, nothing to parse
    const char* value;  // the value's name in --help; nullptr: takes none
    const char* help;   // may run over several lines
    // Gets "" for options that take no value; the third argument is "--name", for messages.
    void (*apply)(Settings& settings, const std::string& value, const std::string& option);
    // 0 means the option exists only in long form.
    char shortName = 0;
};

// An empty command is refused because ModemCore::Matches never matches an empty prefix, so the
// option would do nothing.
void AddCommand(std::vector<std::string>& list, const std::string& value, const std::string& option)
{
    if (value.empty())
        Fail("empty command for " + option);
    list.push_back(value);
}

int ParseRssi(const std::string& value)
{
    // The 0..99 range is checked first; this step then refuses 32..98, leaving 0..31 and 99.
    const long rssi = ParseNumber(value, 0, 99, "rssi");
    if (rssi > 31 && rssi != 99)
        Fail("invalid rssi '" + value + "' (0..31 or 99)");
    return static_cast<int>(rssi);
}

// A one-shot line may be due at 0 ms and gets a period of 0. A repeating one needs at least 1 ms
// and uses the same value for both its first time and its period: "RING:5000" with every set is
// first sent at 5 s and then every 5 s after that.
void AddUnsolicited(Settings& s, const std::string& value, bool every)
{
    const auto [text, ms] = SplitLast(value, every ? "unsolicited-every" : "unsolicited",
                                      every ? 1 : 0, kMaxMs);
    s.options.unsolicited.push_back({text, Ms(ms), every ? Ms(ms) : Ms(0)});
}

// 256 MiB; the upper bound for both long-line options.
const long kMaxLongLine = 256L * 1024 * 1024;

// Rows appear in --help in this order. Parse also builds getopt_long's table from this order, and
// a long-only option's id depends on its row index, so both always agree.
const OptionRow kOptions[] = {
    {"link", "PATH", "symbolic link to publish the modem's port at (required)",
     [](Settings& s, const std::string& v, const std::string&) {
         if (v.empty())
             Fail("empty --link");
         s.link = v;
     }},
    {"baud", "RATE", "the modem's rate: 300 ... 115200 (default 9600)",
     [](Settings& s, const std::string& v, const std::string&) {
         // The range check runs before the cast to int. IsKnownRate then narrows the value to the
         // rates the modem supports.
         const long rate = ParseNumber(v, 1, 115200, "baud rate");
         if (!ModemCore::IsKnownRate(static_cast<int>(rate)))
             Fail("invalid baud rate '" + v + "' (300, 1200, 2400, 4800, 9600, 19200, "
                  "38400, 57600 or 115200)");
         s.options.baudRate = static_cast<int>(rate);
     }},
    {"rssi", "N", "signal value for AT+CSQ: 0..31 or 99 (default 20)",
     [](Settings& s, const std::string& v, const std::string&) { s.options.rssi = ParseRssi(v); }},
    {"drift", nullptr, "let the signal value wander slowly",
     [](Settings& s, const std::string&, const std::string&) { s.options.rssiDrift = true; }},
    {"code", "CODE", "service programming code (default 418263)",
     [](Settings& s, const std::string& v, const std::string&) {
         if (v.empty())
             Fail("empty --code");
         s.options.unlockCode = v;
     }},
    {"restart-ms", "MS", "restart time after a commit (default 1500)",
     [](Settings& s, const std::string& v, const std::string&) {
         s.options.restartTime = Ms(ParseNumber(v, 0, kMaxMs, "--restart-ms"));
     }},
    {"ota-ms", "MS", "duration of the over-air update (default 3000)",
     [](Settings& s, const std::string& v, const std::string&) {
         s.options.otaTime = Ms(ParseNumber(v, 0, kMaxMs, "--ota-ms"));
     }},
    {"pace", nullptr, "send at the real line time of the rate",
     [](Settings& s, const std::string&, const std::string&) { s.options.pace = true; }},
    {"state-file", "PATH", "keep the modem's state there as key=value lines",
     [](Settings& s, const std::string& v, const std::string&) {
         if (v.empty())
             Fail("empty --state-file");
         s.stateFile = v;
     }},

    {nullptr, nullptr, "Faults (command prefixes compare from \"AT\" on, e.g. AT+WMDN):", nullptr},
    {"silent", nullptr, "never answer",
     [](Settings& s, const std::string&, const std::string&) { s.options.faults.silent = true; }},
    {"error-on", "CMD", "answer ERROR to CMD (repeatable, as all CMD options)",
     [](Settings& s, const std::string& v, const std::string& o) {
         AddCommand(s.options.faults.errorOn, v, o);
     }},
    {"no-answer", "CMD", "echo CMD but never answer it",
     [](Settings& s, const std::string& v, const std::string& o) {
         AddCommand(s.options.faults.noAnswerOn, v, o);
     }},
    {"cme-error", "CMD", "answer \"+CME ERROR: 10\" to CMD",
     [](Settings& s, const std::string& v, const std::string& o) {
         AddCommand(s.options.faults.cmeErrorOn, v, o);
     }},
    {"delay", "CMD:MS", "answer CMD only after MS milliseconds",
     [](Settings& s, const std::string& v, const std::string&) {
         // Repeatable; HandleLine uses the first entry whose prefix matches.
         const auto [command, ms] = SplitLast(v, "delay", 0, kMaxMs);
         s.options.faults.delays.push_back({command, Ms(ms)});
     }},
    {"split", "N:MS", "send in pieces of N bytes, MS milliseconds apart",
     [](Settings& s, const std::string& v, const std::string&) {
         // N and MS are both read from one value. The gap may be 0, and the piece size must be
         // 1..4096.
         const auto [size, ms] = SplitLast(v, "split", 0, kMaxMs);
         s.options.faults.splitBytes =
             static_cast<std::size_t>(ParseNumber(size, 1, 4096, "piece size"));
         s.options.faults.splitGap = Ms(ms);
     }},
    {"zero-byte", nullptr, "put a zero byte inside every reply",
     [](Settings& s, const std::string&, const std::string&) { s.options.faults.zeroByte = true; }},
    {"garbage", nullptr, "put garbage bytes inside every reply",
     [](Settings& s, const std::string&, const std::string&) { s.options.faults.garbageBytes = 4; }},
    {"no-echo", nullptr, "never echo commands",
     [](Settings& s, const std::string&, const std::string&) { s.options.faults.noEcho = true; }},
    {"unsolicited", "TEXT:MS", "send the line TEXT once, MS after start",
     [](Settings& s, const std::string& v, const std::string&) { AddUnsolicited(s, v, false); }},
    {"unsolicited-every", "TEXT:MS", "send the line TEXT every MS milliseconds",
     [](Settings& s, const std::string& v, const std::string&) { AddUnsolicited(s, v, true); }},
    {"never-restart", nullptr, "stay silent for ever after a commit",
     [](Settings& s, const std::string&, const std::string&) {
         s.options.faults.neverRestart = true;
     }},
    {"ota-error", nullptr, "end the over-air update with ERROR half-way",
     [](Settings& s, const std::string&, const std::string&) { s.options.faults.otaError = true; }},
    {"hangup-after", "MS:BACK_MS",
     "hang up MS after start, come back BACK_MS later\n(BACK_MS -1: never)",
     [](Settings& s, const std::string& v, const std::string&) {
         // The shared bounds let BACK_MS be -1; MS is then checked again on its own as 0..kMaxMs.
         // For example, "1000:-1" hangs up after 1 s and stays gone.
         const auto [after, back] = SplitLast(v, "hangup-after", -1, kMaxMs);
         s.options.hangUpAfter = Ms(ParseNumber(after, 0, kMaxMs, "time in --hangup-after"));
         s.options.hangUpFor = Ms(back);
     }},
    {"junk-during-ota", "BYTES_PER_SECOND",
     "stream junk text at this rate from the over-air\nupdate's OK until it ends",
     [](Settings& s, const std::string& v, const std::string&) {
         // At least one byte per second; the upper bound keeps the size_t rate finite.
         s.options.faults.junkDuringOta =
             static_cast<std::size_t>(ParseNumber(v, 1, 100'000'000, "--junk-during-ota"));
     }},
    {"long-line", "BYTES",
     "send one line of BYTES bytes that never ends in\nplace of the over-air progress",
     [](Settings& s, const std::string& v, const std::string&) {
         s.options.faults.longLineDuringOta =
             static_cast<std::size_t>(ParseNumber(v, 1, kMaxLongLine, "--long-line"));
     }},
    {"long-line-on", "CMD:BYTES", "answer CMD with one line of BYTES bytes that never ends",
     [](Settings& s, const std::string& v, const std::string&) {
         const auto [command, bytes] = SplitLast(v, "long-line-on", 1, kMaxLongLine);
         s.options.faults.longLineOn.push_back({command, static_cast<std::size_t>(bytes)});
     }},
    {"rssi-after-restart", "N", "AT+CSQ reports N once the commit's restart is over",
     [](Settings& s, const std::string& v, const std::string&) {
         s.options.faults.rssiAfterRestart = ParseRssi(v);
     }},
    {"error-then-ok", "CMD", "answer ERROR and then OK to CMD, change nothing",
     [](Settings& s, const std::string& v, const std::string& o) {
         AddCommand(s.options.faults.errorThenOkOn, v, o);
     }},
    {"report-with-commit-ok", nullptr,
     "send the restart report with the commit's OK and\nbe back at once",
     [](Settings& s, const std::string&, const std::string&) {
         s.options.faults.reportWithCommitOk = true;
     }},
    {"serial", "TEXT", "the serial number AT+GSN answers with",
     [](Settings& s, const std::string& v, const std::string&) {
         // The serial number is sent as one reply line, so a line end in it would split the reply.
         if (v.empty() || v.size() > 32 || v.find_first_of("\r\n") != std::string::npos)
             Fail("--serial wants up to 32 characters on one line");
         s.options.serial = v;
     }},
    {"usb-restart", "MS",
     "go away right after the commit's OK and come back\nMS later, the restart reports following",
     [](Settings& s, const std::string& v, const std::string&) {
         s.options.faults.goneWhileRestarting = Ms(ParseNumber(v, 0, kMaxMs, "--usb-restart"));
     }},
    {"stalled-output", nullptr, "take nothing that is sent: the line stays full",
     [](Settings& s, const std::string&, const std::string&) { s.options.faults.stalledOutput = true; }},
    {"help", nullptr, "show this text",
     [](Settings& s, const std::string&, const std::string&) { s.help = true; }, 'h'},
};

// Column of the help text; a longer option and value take a line of their own.
const std::size_t kHelpColumn = 26;

// Every label is padded to kHelpColumn. "  --link PATH" is 13 characters and is padded to 26, with
// the help text after it. "  --junk-during-ota BYTES_PER_SECOND" is 36 characters, so it gets a
// line of its own and the help text starts on the next line at column 26. Each '\n' inside a help
// text is followed by the same indent.
std::string Usage()
{
    std::string text =
        "Usage: vavavediza-sim --link PATH [options]\n"
        "A simulated cellular modem on a pseudo-terminal, published at PATH.\n"
        "\n";
    for (const OptionRow& option : kOptions) {
        if (option.name == nullptr) {
            text += std::string("\n") + option.help + "\n";
            continue;
        }
        std::string label = "  ";
        if (option.shortName != 0)
            label += std::string("-") + option.shortName + ", ";
        label += std::string("--") + option.name;
        if (option.value != nullptr)
            label += std::string(" ") + option.value;
        if (label.size() < kHelpColumn)
            label.resize(kHelpColumn, ' ');
        else
            label += "\n" + std::string(kHelpColumn, ' ');
        text += label;
        for (const char* help = option.help; *help != '\0'; ++help) {
            text += *help;
            if (*help == '\n')
                text += std::string(kHelpColumn, ' ');
        }
        text += '\n';
    }
    return text;
}

// Fills `settings` from the command line; exits on a bad option.
void Parse(int argc, char** argv, Settings& settings)
{
    // getopt_long's table and short options come from kOptions; a long-only
    // option's id is its row's index past the range of short options, a
    // short option's id its letter.
    const int kFirstId = 256;
    // Rows with a null name are headings. They get no entry in the table, but their index still
    // counts toward the ids of later rows.
    std::vector<option> longOptions;
    std::string shortOptions = ":";
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        const OptionRow& option = kOptions[i];
        if (option.name == nullptr)
            continue;
        // For example, the row at index 3 has id 259, while help has id 'h'. The ids cannot
        // collide because short options are below 256.
        const int id = option.shortName != 0 ? option.shortName : kFirstId + static_cast<int>(i);
        longOptions.push_back(
            {option.name, option.value != nullptr ? required_argument : no_argument, nullptr, id});
        if (option.shortName != 0) {
            shortOptions += option.shortName;
            if (option.value != nullptr)
                shortOptions += ':';
        }
    }
    // getopt_long needs an all-zero row to end the table.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // opterr = 0 stops getopt from printing its own messages. The leading ':' in shortOptions
    // makes a missing value return ':' instead of '?', so each case gets its own message below.
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (id == -1)
            break;
        if (id == ':')
            Fail(std::string("option ") + argv[optind - 1] + " needs a value");
        if (id == '?')
            Fail(std::string("unknown option ") + argv[optind - 1]);
        // Long-only ids index kOptions directly; a short id is looked up by its letter. Only that
        // lookup can come back with the end pointer.
        const OptionRow* option =
            id >= kFirstId ? &kOptions[id - kFirstId]
                           : std::find_if(std::begin(kOptions), std::end(kOptions),
                                          [id](const OptionRow& row) { return row.shortName == id; });
        if (option == std::end(kOptions))
            Fail("unknown option");
        option->apply(settings, optarg != nullptr ? optarg : "", std::string("--") + option->name);
        // Once help is seen, later options are not parsed, and neither the positional-argument
        // check nor the --link check runs.
        if (settings.help)
            return;  // the rest of the line does not matter
    }
    // The simulator takes no positional arguments.
    if (optind < argc)
        Fail(std::string("unexpected argument '") + argv[optind] + "'");
    if (settings.link.empty())
        Fail("--link PATH is required");
}

// Writes to "<path>.tmp" and then renames it over path. If the temporary file cannot be opened,
// nothing is written and the old file stays. The list of commands follows its count as command.1,
// command.2, and so on.
void WriteState(const std::string& path, const ModemState& s)
{
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        // No message is given: a state file that cannot be written does not stop the simulator.
        if (!out)
            return;
        out << "unlocked=" << s.unlocked << '\n'
            << "mdn=" << s.mdn << '\n'
            << "min=" << s.min << '\n'
            << "committed_mdn=" << s.committedMdn << '\n'
            << "committed_min=" << s.committedMin << '\n'
            << "commits=" << s.commits << '\n'
            << "restarts=" << s.restarts << '\n'
            << "ota_completed=" << s.otaCompleted << '\n'
            << "current_rate=" << s.currentRate << '\n'
            << "stored_rate=" << s.storedRate << '\n'
            << "profile_saved=" << s.profileSaved << '\n'
            << "s0=" << s.s0 << '\n'
            << "cicb=" << s.cicb << '\n'
            << "ifc=" << s.ifc << '\n'
            << "echo=" << s.echo << '\n'
            << "rssi=" << s.rssi << '\n'
            << "hangups=" << s.hangUps << '\n'
            << "pty=" << s.ptyName << '\n'
            << "commands=" << s.commands.size() << '\n';
        for (std::size_t i = 0; i < s.commands.size(); ++i)
            out << "command." << i + 1 << '=' << s.commands[i] << '\n';
    }
    // Readers see the old file or the new one, never half of it.
    std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    KeepStandardStreamsOpen();
    // The system's reasons (strerror) in the user's language.
    std::setlocale(LC_ALL, "");
    Settings settings;
    // Parse exits with status 2 on any bad option, so past this point the settings are complete.
    Parse(argc, argv, settings);
    if (settings.help) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    ModemSimulator::Options& options = settings.options;
    const std::string& link = settings.link;
    const std::string& stateFile = settings.stateFile;

    // The path is copied into the callback, so every state change reported through onStateChange
    // rewrites the file.
    if (!stateFile.empty())
        options.onStateChange = [stateFile](const ModemState& state) { WriteState(stateFile, state); };

    // Signals are taken by sigwait below; block them before the simulator's
    // thread exists so it inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The simulator is built after the mask is set; the comment above gives the reason.
    ModemSimulator simulator(options);
    // On failure, LastError supplies the reason, and main exits with status 1.
    if (!simulator.Start(link)) {
        std::fprintf(stderr, "%s: cannot publish the modem at %s: %s\n", kProgram, link.c_str(),
                     simulator.LastError().c_str());
        return 1;
    }
    // stdout is flushed at once, so a parent process reading through a pipe sees the pty name
    // without waiting for exit.
    std::printf("%s: modem on %s -> %s\n", kProgram, link.c_str(), simulator.PtyName().c_str());
    std::fflush(stdout);

    int received = 0;
    // The main thread sleeps here until SIGINT or SIGTERM. Because the signals are blocked, they
    // do not end the process at their default action.
    sigwait(&stopSignals, &received);
    simulator.Stop();
    // The state is written once more after Stop, so the file holds the final counters even when no
    // callback is set.
    if (!stateFile.empty())
        WriteState(stateFile, simulator.State());
    return 0;
}
