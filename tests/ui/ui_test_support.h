#pragma once

#include <QDir>
#include <QEventLoop>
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

// The main dialog with the start-up dialogs replaced by a script: the port
// names the "user" picks, in turn, and what the detection reports for each.
class ScriptedMainDialog : public Cvavave_dizaDlg {
public:
    struct Detection {
        bool found;
        int rate;
    };

    explicit ScriptedMainDialog(PortMap* portMap) : Cvavave_dizaDlg(portMap) {}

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
