#pragma once

#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "app/vavave_diza_dlg.h"
#include "link/port_map.h"
#include "platform/clock.h"

// The machine's time, moved only by the test (tests/support/fakes.h has the
// same for the core, but its names clash with Qt's keywords).
class ManualClock : public Clock {
public:
    uint32_t now = 1000;
    uint32_t GetTickCount() override { return now; }
};

// Runs the event loop for `ms` milliseconds. Unlike QTest::qWait this is a
// real waiting loop, so the idle pump gets its idle moments.
inline void Spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds or `ms` milliseconds have passed.
inline bool SpinUntil(const std::function<bool()>& done, int ms = 5000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (!done())
        loop.exec();
    return done();
}

// Runs `dialog` modally with `script` running inside its loop. A dialog the
// script leaves open is ended with -1 after a while, so a fault is a failure
// and not a hang.
inline int RunModal(Dialog& dialog, const std::function<void()>& script)
{
    QTimer::singleShot(0, &dialog, script);
    QTimer::singleShot(30000, &dialog, [&dialog] { dialog.EndDialog(-1); });
    return dialog.DoModal();
}

// A pseudo-terminal standing in for the modem cable: the test is the modem
// on the master side, the dialog opens the slave as COM1 through a port map
// that knows no hardware.
class FakeModemLine {
public:
    FakeModemLine()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            slavePath = name;
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        }
        QDir(sysRoot.path()).mkpath(QStringLiteral("class/tty"));
        portMap = std::make_unique<PortMap>(sysRoot.path().toStdString(), slavePath);
    }
    ~FakeModemLine()
    {
        CloseMaster();
        if (slave >= 0)
            ::close(slave);
    }

    // What the dialog wrote so far.
    std::string ReadAll()
    {
        std::string text;
        char buffer[256];
        ssize_t n;
        while (master >= 0 && (n = ::read(master, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    void Write(const std::string& text)
    {
        if (master >= 0 && ::write(master, text.data(), text.size()) < 0)
            perror("write to pty master");
    }
    // The modem is unplugged: the slave side sees a hang-up.
    void CloseMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
        if (slave >= 0)
            ::close(slave);
        slave = -1;
    }

    int master = -1;
    int slave = -1;
    std::string slavePath;
    QTemporaryDir sysRoot;
    std::unique_ptr<PortMap> portMap;
};

// The modem's side of a FakeModemLine, command by command: the test awaits
// the dialog's next command and answers it.
class ModemScript {
public:
    explicit ModemScript(FakeModemLine& line) : line(line) {}

    // Whether the dialog wrote `command` after everything awaited before,
    // within `ms`.
    bool Await(const std::string& command, int ms = 5000)
    {
        const bool found = SpinUntil(
            [&] {
                heard += line.ReadAll();
                return heard.find(command, from) != std::string::npos;
            },
            ms);
        if (found)
            from = heard.find(command, from) + command.size();
        return found;
    }
    // The echo of `command` (its CR included), then `reply`.
    void Answer(const std::string& command, const std::string& reply) { line.Write(command + "\r\n" + reply); }
    void Write(const std::string& bytes) { line.Write(bytes); }

private:
    FakeModemLine& line;
    std::string heard;
    std::size_t from = 0;
};

// One exchange of a good run (MDN 5551234567 at 9600): the command the
// dialog writes and the modem's answer (with its echo). The restart wait has
// no command; its report comes when the wait is there.
struct Exchange {
    std::string command;  // empty: none, the answer comes by itself
    std::string reply;
};

inline const std::vector<Exchange>& GoodRun()
{
    static const std::vector<Exchange> run = {
        {"ATI3\r", "VZ-SIM Modem 2.1.7\r\n\r\nOK\r\n"},
        {"AT+WSPC=1,418263\r", "OK\r\n"},
        {"AT+WMDN=5551234567\r", "OK\r\n"},
        {"AT+WIMI=310005551234567\r", "OK\r\n"},
        {"AT+WCMT=1\r", "OK\r\n"},
        {"", "\r\n+WIND: 3\r\n"},
        {"AT+CSQ\r", "+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+CDV*95955\r", "OK\r\n\r\n+WROM: 1\r\n"},
        {"ATS0=1+CICB=0;+IFC=0,0;+IPR=9600;&W\r", "OK\r\n"},
    };
    return run;
}

// Plays the modem of a good run until the dialog writes `stopAt`, which is
// left unanswered; the whole run when empty. False when a command did not
// come.
inline bool PlayGoodRun(ModemScript& modem, const std::string& stopAt = {})
{
    for (const Exchange& exchange : GoodRun()) {
        if (exchange.command.empty()) {
            modem.Write(exchange.reply);
            continue;
        }
        if (!modem.Await(exchange.command))
            return false;
        if (exchange.command == stopAt)
            return true;
        modem.Answer(exchange.command, exchange.reply);
    }
    return stopAt.empty();
}

// The main dialog with the start-up dialogs replaced by a script: the port
// names the "user" picks, in turn, and what the detection reports for each.
class ScriptedMainDialog : public Cvavave_dizaDlg {
public:
    struct Detection {
        bool found;
        int rate;
    };

    // The process-wide clock unless given.
    explicit ScriptedMainDialog(PortMap* portMap, Clock* clock = nullptr) : Cvavave_dizaDlg(portMap, clock) {}

    std::deque<std::string> portChoices;  // empty: the user cancels
    std::deque<Detection> detections;     // empty: nothing found
    std::vector<std::string> titlesAtDetection;
    std::vector<PortId> portsAtDetection;
    std::vector<std::string> messages;
    // The answer to "Stop it and exit?"; unset: the real message box asks.
    std::function<bool()> question;
    int questionsAsked = 0;
    // The real start-up dialogs instead of the script.
    bool realStartUp = false;
    int ticks = 0;
    bool shownOnce = false;

    bool Init() { return OnInitDialog(); }

protected:
    std::optional<std::string> RunPortSelection() override
    {
        if (realStartUp)
            return Cvavave_dizaDlg::RunPortSelection();
        if (portChoices.empty())
            return std::nullopt;
        const std::string choice = portChoices.front();
        portChoices.pop_front();
        return choice;
    }
    std::optional<DetectedRate> RunBaudDetection(const PortId& port) override
    {
        if (realStartUp)
            return Cvavave_dizaDlg::RunBaudDetection(port);
        titlesAtDetection.push_back(windowTitle().toStdString());
        portsAtDetection.push_back(port);
        if (detections.empty())
            return std::nullopt;
        const Detection d = detections.front();
        detections.pop_front();
        if (!d.found)
            return std::nullopt;
        return DetectedRate{d.rate};
    }
    void ShowMessage(const QString& text) override { messages.push_back(text.toStdString()); }
    bool AskStopAndExit() override
    {
        ++questionsAsked;
        return question ? question() : Cvavave_dizaDlg::AskStopAndExit();
    }
    void OnKickIdle() override
    {
        ++ticks;
        Cvavave_dizaDlg::OnKickIdle();
    }
    void showEvent(QShowEvent* e) override
    {
        shownOnce = true;
        Cvavave_dizaDlg::showEvent(e);
    }
};

// A dialog on COM1 of `line`, detected at 9600 (position 4 of the list).
inline void ScriptStartOn9600(ScriptedMainDialog& dialog)
{
    dialog.portChoices = {"COM1"};
    dialog.detections = {{true, 9600}};
}

// A main dialog started on a fake modem line at 9600, not yet shown.
struct StartedDialog {
    StartedDialog() : dialog(line.portMap.get())
    {
        ScriptStartOn9600(dialog);
        initialised = dialog.Init();
    }
    FakeModemLine line;
    ScriptedMainDialog dialog;
    bool initialised = false;
};

// A main dialog on a clock of the test's, started on COM1 at 9600, with the
// modem's side of the line.
struct RunWindow {
    RunWindow() : dialog(line.portMap.get(), &clock) { ScriptStartOn9600(dialog); }

    // Types the MDN, presses Start and lets the pause before the first
    // command pass.
    void Start()
    {
        if (dialog.mdnEdit->text().isEmpty())
            QTest::keyClicks(dialog.mdnEdit, "5551234567");
        QTest::mouseClick(dialog.startButton, Qt::LeftButton);
        PassThePause();
    }
    // The pause before the first command is armed by the run's first tick.
    void PassThePause()
    {
        SpinUntil([&] { return !dialog.machine.Wanted().now; });
        Skip(2000);
    }
    // Moves the machine's clock on and lets the machine look at it.
    void Skip(uint32_t ms)
    {
        clock.now += ms;
        dialog.PostKickIdle();
    }

    ManualClock clock;
    FakeModemLine line;
    ScriptedMainDialog dialog;
    ModemScript modem{line};
};
