// vavavediza-sim: a simulated modem on a pseudo-terminal, published under a
// symbolic link that the tool is pointed at (VAVAVEDIZA_PORTS=<link>).

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sim/modem_core.h"
#include "sim/modem_simulator.h"

namespace {

const char kProgram[] = "vavavediza-sim";

const char kUsage[] =
    "Usage: vavavediza-sim --link PATH [options]\n"
    "A simulated cellular modem on a pseudo-terminal, published at PATH.\n"
    "\n"
    "  --link PATH             symbolic link to publish the modem's port at (required)\n"
    "  --baud RATE             the modem's rate: 300 ... 115200 (default 9600)\n"
    "  --rssi N                signal value for AT+CSQ: 0..31 or 99 (default 20)\n"
    "  --drift                 let the signal value wander slowly\n"
    "  --code CODE             service programming code (default 418263)\n"
    "  --restart-ms MS         restart time after a commit (default 1500)\n"
    "  --ota-ms MS             duration of the over-air update (default 3000)\n"
    "  --pace                  send at the real line time of the rate\n"
    "  --state-file PATH       keep the modem's state there as key=value lines\n"
    "\n"
    "Faults (command prefixes compare from \"AT\" on, e.g. AT+WMDN):\n"
    "  --silent                never answer\n"
    "  --error-on CMD          answer ERROR to CMD (repeatable, as all CMD options)\n"
    "  --no-answer CMD         echo CMD but never answer it\n"
    "  --cme-error CMD         answer \"+CME ERROR: 10\" to CMD\n"
    "  --delay CMD:MS          answer CMD only after MS milliseconds\n"
    "  --split N:MS            send in pieces of N bytes, MS milliseconds apart\n"
    "  --zero-byte             put a zero byte inside every reply\n"
    "  --garbage               put garbage bytes inside every reply\n"
    "  --no-echo               never echo commands\n"
    "  --unsolicited TEXT:MS   send the line TEXT once, MS after start\n"
    "  --unsolicited-every TEXT:MS\n"
    "                          send the line TEXT every MS milliseconds\n"
    "  --never-restart         stay silent for ever after a commit\n"
    "  --ota-error             end the over-air update with ERROR half-way\n"
    "  --hangup-after MS:BACK_MS\n"
    "                          hang up MS after start, come back BACK_MS later\n"
    "                          (BACK_MS -1: never)\n"
    "  -h, --help              show this text\n";

enum OptionId {
    kLink = 256,
    kBaud,
    kRssi,
    kDrift,
    kCode,
    kRestartMs,
    kOtaMs,
    kPace,
    kStateFile,
    kSilent,
    kErrorOn,
    kNoAnswer,
    kCmeError,
    kDelay,
    kSplit,
    kZeroByte,
    kGarbage,
    kNoEcho,
    kUnsolicited,
    kUnsolicitedEvery,
    kNeverRestart,
    kOtaError,
    kHangupAfter,
};

const option kLongOptions[] = {
    {"link", required_argument, nullptr, kLink},
    {"baud", required_argument, nullptr, kBaud},
    {"rssi", required_argument, nullptr, kRssi},
    {"drift", no_argument, nullptr, kDrift},
    {"code", required_argument, nullptr, kCode},
    {"restart-ms", required_argument, nullptr, kRestartMs},
    {"ota-ms", required_argument, nullptr, kOtaMs},
    {"pace", no_argument, nullptr, kPace},
    {"state-file", required_argument, nullptr, kStateFile},
    {"silent", no_argument, nullptr, kSilent},
    {"error-on", required_argument, nullptr, kErrorOn},
    {"no-answer", required_argument, nullptr, kNoAnswer},
    {"cme-error", required_argument, nullptr, kCmeError},
    {"delay", required_argument, nullptr, kDelay},
    {"split", required_argument, nullptr, kSplit},
    {"zero-byte", no_argument, nullptr, kZeroByte},
    {"garbage", no_argument, nullptr, kGarbage},
    {"no-echo", no_argument, nullptr, kNoEcho},
    {"unsolicited", required_argument, nullptr, kUnsolicited},
    {"unsolicited-every", required_argument, nullptr, kUnsolicitedEvery},
    {"never-restart", no_argument, nullptr, kNeverRestart},
    {"ota-error", no_argument, nullptr, kOtaError},
    {"hangup-after", required_argument, nullptr, kHangupAfter},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    std::exit(2);
}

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

const long kMaxMs = 24L * 3600 * 1000;

void WriteState(const std::string& path, const ModemState& s)
{
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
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
    ModemSimulator::Options options;
    std::string link;
    std::string stateFile;

    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (id == -1)
            break;
        const std::string arg = optarg != nullptr ? optarg : "";
        ModemSimulator::Faults& faults = options.faults;
        switch (id) {
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case ':':
            Fail(std::string("option ") + argv[optind - 1] + " needs a value");
        case '?':
            Fail(std::string("unknown option ") + argv[optind - 1]);
        case kLink:
            if (arg.empty())
                Fail("empty --link");
            link = arg;
            break;
        case kBaud: {
            const long rate = ParseNumber(arg, 1, 115200, "baud rate");
            if (!ModemCore::IsKnownRate(static_cast<int>(rate)))
                Fail("invalid baud rate '" + arg + "' (300, 1200, 2400, 4800, 9600, 19200, "
                     "38400, 57600 or 115200)");
            options.baudRate = static_cast<int>(rate);
            break;
        }
        case kRssi: {
            const long rssi = ParseNumber(arg, 0, 99, "rssi");
            if (rssi > 31 && rssi != 99)
                Fail("invalid rssi '" + arg + "' (0..31 or 99)");
            options.rssi = static_cast<int>(rssi);
            break;
        }
        case kDrift:
            options.rssiDrift = true;
            break;
        case kCode:
            if (arg.empty())
                Fail("empty --code");
            options.unlockCode = arg;
            break;
        case kRestartMs:
            options.restartTime = Ms(ParseNumber(arg, 0, kMaxMs, "--restart-ms"));
            break;
        case kOtaMs:
            options.otaTime = Ms(ParseNumber(arg, 0, kMaxMs, "--ota-ms"));
            break;
        case kPace:
            options.pace = true;
            break;
        case kStateFile:
            if (arg.empty())
                Fail("empty --state-file");
            stateFile = arg;
            break;
        case kSilent:
            faults.silent = true;
            break;
        case kErrorOn:
        case kNoAnswer:
        case kCmeError: {
            if (arg.empty())
                Fail(std::string("empty command for ") + argv[optind - 1]);
            auto& list = id == kErrorOn    ? faults.errorOn
                         : id == kNoAnswer ? faults.noAnswerOn
                                           : faults.cmeErrorOn;
            list.push_back(arg);
            break;
        }
        case kDelay: {
            const auto [command, ms] = SplitLast(arg, "delay", 0, kMaxMs);
            faults.delays.push_back({command, Ms(ms)});
            break;
        }
        case kSplit: {
            const auto [size, ms] = SplitLast(arg, "split", 0, kMaxMs);
            faults.splitBytes = static_cast<std::size_t>(ParseNumber(size, 1, 4096, "piece size"));
            faults.splitGap = Ms(ms);
            break;
        }
        case kZeroByte:
            faults.zeroByte = true;
            break;
        case kGarbage:
            faults.garbageBytes = 4;
            break;
        case kNoEcho:
            faults.noEcho = true;
            break;
        case kUnsolicited:
        case kUnsolicitedEvery: {
            const bool every = id == kUnsolicitedEvery;
            const auto [text, ms] = SplitLast(arg, every ? "unsolicited-every" : "unsolicited",
                                              every ? 1 : 0, kMaxMs);
            options.unsolicited.push_back({text, Ms(ms), every ? Ms(ms) : Ms(0)});
            break;
        }
        case kNeverRestart:
            faults.neverRestart = true;
            break;
        case kOtaError:
            faults.otaError = true;
            break;
        case kHangupAfter: {
            const auto [after, back] = SplitLast(arg, "hangup-after", -1, kMaxMs);
            options.hangUpAfter = Ms(ParseNumber(after, 0, kMaxMs, "time in --hangup-after"));
            options.hangUpFor = Ms(back);
            break;
        }
        default:
            Fail("unknown option");
        }
    }
    if (optind < argc)
        Fail(std::string("unexpected argument '") + argv[optind] + "'");
    if (link.empty())
        Fail("--link PATH is required");

    if (!stateFile.empty())
        options.onStateChange = [stateFile](const ModemState& state) { WriteState(stateFile, state); };

    // Signals are taken by sigwait below; block them before the simulator's
    // thread exists so it inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ModemSimulator simulator(options);
    if (!simulator.Start(link)) {
        std::fprintf(stderr, "%s: cannot publish the modem at %s: %s\n", kProgram, link.c_str(),
                     simulator.LastError().c_str());
        return 1;
    }
    std::printf("%s: modem on %s -> %s\n", kProgram, link.c_str(), simulator.PtyName().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    simulator.Stop();
    if (!stateFile.empty())
        WriteState(stateFile, simulator.State());
    return 0;
}
