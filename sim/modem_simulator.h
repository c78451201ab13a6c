#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the simulated modem holds. ModemSimulator::State() hands out a copy.
struct ModemState {
    bool unlocked = false;           // service code accepted since the last restart
    std::string mdn;                 // last value accepted by AT+WMDN=
    std::string min;                 // last value accepted by AT+WIMI=, as sent (prefix included)
    std::string committedMdn;        // values made permanent by AT+WCMT=1
    std::string committedMin;
    int commits = 0;                 // AT+WCMT=1 accepted
    bool restarting = false;         // from the commit until the restart report
    int restarts = 0;                // restarts completed (reported with +WIND)
    bool otaRunning = false;
    int otaCompleted = 0;            // over-air updates that ended with +WROM
    int currentRate = 0;             // bits per second the modem talks at now
    int storedRate = 0;              // rate saved in the profile by &W; 0 = never saved
    bool profileSaved = false;       // &W accepted at least once
    int s0 = 0;                      // rings before auto-answer (ATS0=)
    int cicb = 2;                    // incoming call bearer (AT+CICB=)
    std::string ifc = "2,2";         // local flow control (AT+IFC=)
    bool echo = true;                // ATE0 / ATE1
    int rssi = 0;                    // value reported by AT+CSQ
    int peerRate = 0;                // speed the other side last set on the port
    // Every command line heard, in order, from "AT" on; silent or faulted
    // commands count, lines lost while restarting or garbled do not.
    std::vector<std::string> commands;
    std::size_t garbledBytes = 0;    // bytes received while the two speeds differed
    bool lineUp = false;             // a pty is published at the link path
    int hangUps = 0;
    std::string ptyName;             // slave device published now; empty while down
};

// A modem behind a pseudo-terminal, for tests and demonstrations.
//
// Start() opens a pty pair, puts the slave in raw mode and publishes the
// slave's name as a symbolic link; the program under test opens the link as
// its serial port. The simulator keeps a slave descriptor of its own, so the
// program closing its side is not a hang-up, and it reads the slave's
// terminal settings to learn the speed the program has set: when that speed
// differs from the modem's own rate, what the program sends is ignored as
// line noise and everything the modem sends arrives as garbage bytes (high
// bit set) of the same length.
//
// The program opens the port exclusively (TIOCEXCL and flock) and clears the
// flag on close. On a pty the flag lives as long as the pair, so a program
// killed before it could clear it would lock the next one out; the simulator
// clears such a flag once nobody holds the lock any more.
//
// Dialogue: commands end with CR; LF is ignored and bytes before "AT" on a
// line are stray and skipped. "AT" is recognised in any case, the rest of a
// command only as written. With echo on, a line comes back as received,
// ending with its CR. Results are "\r\nOK\r\n" and "\r\nERROR\r\n", with
// information lines "\r\n<text>\r\n" before them. Basic and extended commands
// can be chained on one line ("ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W"); the
// line either succeeds as a whole or changes nothing and answers ERROR.
//   AT                 OK
//   ATE0, ATE1         echo off / on
//   ATI3               a version line
//   AT+GSN             the serial number line (Options::serial)
//   ATS0=<n>, ATS0?    rings before auto-answer
//   AT&W               saves the profile: storedRate becomes the rate set
//                      by +IPR earlier on the line (else the current one)
//   AT+CSQ             "+CSQ: <rssi>,99"
//   AT+WSPC=1,<code>   unlocks with the right service code, else ERROR
//   AT+WMDN=<digits>   10 to 15 digits, only when unlocked
//   AT+WIMI=<digits>   10 to 15 digits, only when unlocked
//   AT+WCMT=1          only when unlocked: commits MDN and MIN, answers OK,
//                      then restarts: deaf and mute for Options::restartTime,
//                      then the Options::restartReports lines; the restart
//                      locks the module again and restores the echo setting
//   AT+CDV*95955       OK, progress lines ("OTA progress 20%") over
//                      Options::otaTime, then "+WROM: 1"
//   AT+CICB=<n>, AT+IFC=<a>,<b>, AT+IPR=<rate>
//                      +IPR takes effect once the answer is on the wire
//   anything else      ERROR
//
// Threading: the dialogue runs on a thread of its own. Every public method
// may be called from any thread while it runs.
class ModemSimulator {
public:
    // Deliberate misbehaviour. Command prefixes are compared with the line
    // from its "AT" on, "AT" taken in upper case ("AT+WMDN" matches
    // "at+WMDN=123...").
    struct Faults {
        struct Delay {
            std::string prefix;
            std::chrono::milliseconds delay{0};
        };
        bool silent = false;                 // hears commands but never sends a byte
        std::vector<std::string> errorOn;    // answer ERROR, change nothing
        std::vector<std::string> noAnswerOn; // echo only, no answer, change nothing
        std::vector<std::string> cmeErrorOn; // answer "+CME ERROR: <cmeErrorCode>"
        int cmeErrorCode = 10;
        std::vector<Delay> delays;           // answer (not echo) after a pause
        std::size_t splitBytes = 0;          // >0: send output in pieces of this size...
        std::chrono::milliseconds splitGap{0};  // ...with this gap between pieces
        bool zeroByte = false;               // a 0 byte right after a reply's first CR LF
        std::size_t garbageBytes = 0;        // garbage bytes at the same place
        bool noEcho = false;                 // never echo, whatever ATE says
        bool neverRestart = false;           // after a commit, stay silent for ever
        bool otaError = false;               // over-air update ends in ERROR half-way
        // From the answer to AT+CDV*95955 until the update ends, junk text
        // at this many bytes a second: lower case, digits, punctuation and
        // CR LF, so it never holds "OK\r", "ERROR\r", "+WROM:" or "+WIND:".
        // What the other side does not take in time is lost, as on a line.
        std::size_t junkDuringOta = 0;
        // >0: the update sends, in place of its progress lines and right
        // after its OK, "\r\n" and one line of this many bytes that never
        // ends; its final report still follows.
        std::size_t longLineDuringOta = 0;
        struct LongLine {
            std::string prefix;
            std::size_t bytes = 0;
        };
        // Answer with "\r\n" and a line of `bytes` bytes that never ends,
        // and nothing else; change nothing.
        std::vector<LongLine> longLineOn;
        int rssiAfterRestart = -1;           // >=0: AT+CSQ reports this after a restart
        // Answer "\r\nERROR\r\n\r\nOK\r\n" in one write, change nothing.
        std::vector<std::string> errorThenOkOn;
        // The commit's OK and the restart reports in one write; the restart
        // is over at once and the modem answers again.
        bool reportWithCommitOk = false;
        // >=0: a modem on USB that re-enumerates while it restarts: right
        // after the commit's OK the line goes away (the pty closed, the link
        // removed) and a new one is published this much later; the restart
        // reports still come at the end of the restart, on the new line.
        std::chrono::milliseconds goneWhileRestarting{-1};
        // The modem never takes what it is sent: its side of the line stops
        // reading, and the program's output queue is full from the start,
        // as an adapter held by flow control or a hung USB device.
        bool stalledOutput = false;
    };

    // An unsolicited line "\r\n<text>\r\n", first sent `at` after Start(),
    // then every `every` if that is positive.
    struct Unsolicited {
        std::string text;
        std::chrono::milliseconds at{0};
        std::chrono::milliseconds every{0};
    };

    struct Options {
        int baudRate = 9600;                 // the modem's rate at start
        bool echo = true;
        int rssi = 20;                       // 0..31, or 99 for "not known"
        bool rssiDrift = false;              // rssi wanders by 1 at a time, at most 3 from its set value
        std::chrono::milliseconds driftPeriod{2000};
        std::string unlockCode = "418263";
        std::string version = "VZ-SIM Modem 2.1.7";
        std::string serial = "990000862471854";  // the answer to AT+GSN
        std::chrono::milliseconds restartTime{1500};
        std::vector<std::string> restartReports{"+WIND: 3"};
        std::chrono::milliseconds otaTime{3000};
        int otaProgressLines = 4;
        bool pace = false;                   // output at the real line time, 10 bits a byte
        unsigned seed = 1;                   // garbage bytes and rssi drift
        Faults faults;
        std::vector<Unsolicited> unsolicited;
        // Hang up this long after Start() (negative: never), and come back
        // after hangUpFor (negative: only on Reconnect()).
        std::chrono::milliseconds hangUpAfter{-1};
        std::chrono::milliseconds hangUpFor{1000};
        // Called on the simulator's thread, without its lock held, after
        // the state has changed. It may call State() but not Stop().
        std::function<void(const ModemState&)> onStateChange;
    };

    ModemSimulator();
    explicit ModemSimulator(Options options);
    ~ModemSimulator();
    ModemSimulator(const ModemSimulator&) = delete;
    ModemSimulator& operator=(const ModemSimulator&) = delete;

    // Opens the pty, publishes it at linkPath and starts the thread. Only a
    // symbolic link to a pty slave ("/dev/pts/N", left by a simulator that
    // died) may stand there already; it is replaced atomically. Anything else
    // at linkPath is left alone and Start() fails. False with LastError() set
    // when it cannot; false as well when already running. After Stop() it may
    // be started again; the modem keeps its state.
    bool Start(const std::string& linkPath);
    // Ends the thread, closes the pty and removes the link. Safe to repeat.
    void Stop();
    bool Running() const;
    std::string LastError() const;

    std::string LinkPath() const;
    std::string PtyName() const;  // empty while hung up or stopped
    ModemState State() const;

    void SetRssi(int rssi);
    // The modem's own rate, as if set by AT+IPR (the stored rate is kept).
    void SetBaudRate(int rate);
    void SetEcho(bool on);
    void SetFaults(const Faults& faults);
    Faults GetFaults() const;
    // Sends "\r\n<text>\r\n" now (unless silent, restarting or hung up).
    void SendUnsolicited(const std::string& text);

    // Unplugs: closes the pty (the program's descriptor sees a hang-up) and
    // removes the link. After backAfter a new pty is published at the same
    // path; with a negative backAfter only Reconnect() brings it back.
    // Returns once the line is down; false when not running or already down.
    bool HangUp(std::chrono::milliseconds backAfter);
    // Publishes a new pty at once after a hang-up; false when not down.
    bool Reconnect();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
