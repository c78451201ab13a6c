#pragma once

// A station window on simulated modems: each slot a link in a temporary
// folder where a ModemSimulator publishes its pseudo-terminal when the test
// plugs a modem in, a port map that knows only those links, a work list,
// and a state folder of the test's own. The window's questions, its setup,
// its sound and its store are the test's to answer.

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/result_banner.h"
#include "app/station_window.h"
#include "link/port_map.h"
#include "sim/modem_simulator.h"
#include "station/sqlite_claim_store.h"
#include "station/store_choice.h"
#include "tests/support/test_clock.h"

// A claim store that the test can take down and bring back: while down,
// every call fails as a store that does not answer does.
class FlakyStore : public ClaimStore {
public:
    FlakyStore(std::unique_ptr<ClaimStore> inner, std::shared_ptr<std::atomic<bool>> down)
        : inner(std::move(inner)), down(std::move(down))
    {
    }

    static inline const std::string kWhy = "no answer within 5 s";

    StoreResult<ImportReport> Import(const WorkList& list) override { return Call([&] { return inner->Import(list); }); }
    StoreResult<Claim> ClaimEntry(const ClaimRequest& request) override
    {
        return Call([&] { return inner->ClaimEntry(request); });
    }
    StoreResult<std::optional<ProvisionedRun>> Provisioned(const std::string& list, const std::string& serial) override
    {
        return Call([&] { return inner->Provisioned(list, serial); });
    }
    StoreResult<Entry> Finish(const Entry& claim, RunEnd end) override
    {
        return Call([&] { return inner->Finish(claim, end); });
    }
    StoreResult<Entry> Release(const std::string& mdn) override { return Call([&] { return inner->Release(mdn); }); }
    StoreResult<ListCounts> Counts(const std::string& list) override { return Call([&] { return inner->Counts(list); }); }
    StoreResult<std::vector<Entry>> Claims(const std::string& list) override
    {
        return Call([&] { return inner->Claims(list); });
    }
    StoreResult<Entry> Find(const std::string& mdn) override { return Call([&] { return inner->Find(mdn); }); }

private:
    template <typename Make>
    auto Call(Make make) -> decltype(make())
    {
        if (*down)
            return StoreError{StoreError::Kind::Unavailable, kWhy};
        return make();
    }

    std::unique_ptr<ClaimStore> inner;
    std::shared_ptr<std::atomic<bool>> down;
};

// The station window with its questions, setup, sound and store in the
// test's hands.
class ScriptedStationWindow : public StationWindow {
public:
    ScriptedStationWindow(PortMap* portMap, Clock* clock, const std::string& stateDir)
        : StationWindow(portMap, clock, stateDir)
    {
    }

    // Fills the real setup dialog; its answer is whether Start is pressed.
    // Unset: the setup is cancelled.
    std::function<bool(StationSetupDialog&)> setup;
    int setups = 0;
    // The problems the setup dialog showed when its Start did not start.
    QString setupProblems;
    // The answers to the questions; unset: No.
    std::function<bool(const QString&)> stopRuns;
    std::function<bool(const QString&)> release;
    // Unset: the window's own question box, for the test to answer.
    std::function<bool(const QString&)> reprovision;
    QStringList questions;
    int sounds = 0;
    // While set, the store answers nothing.
    std::shared_ptr<std::atomic<bool>> storeDown = std::make_shared<std::atomic<bool>>(false);

    // The station's own loop runs the window's ticks (modal, as
    // `vavavediza --station` runs it).
    bool Init() { return OnInitDialog(); }

protected:
    std::optional<std::pair<StationSettings, WorkList>> RunSetup(const StationSettings& current) override
    {
        ++setups;
        StationSetupDialog dialog(Ports(), current, StateFolder(), this);
        if (!setup || !setup(dialog))
            return std::nullopt;
        dialog.accept();
        setupProblems = dialog.problems->isVisibleTo(&dialog) ? dialog.problems->toPlainText() : QString();
        if (dialog.result() != QDialog::Accepted || !dialog.List())
            return std::nullopt;
        return std::make_pair(dialog.Chosen(), *dialog.List());
    }
    bool AskStopRuns(const QString& question) override
    {
        questions << question;
        return stopRuns && stopRuns(question);
    }
    bool AskRelease(const QString& question) override
    {
        questions << question;
        return release && release(question);
    }
    bool AskReprovision(const QString& question) override
    {
        questions << question;
        return reprovision ? reprovision(question) : StationWindow::AskReprovision(question);
    }
    void Sound() override { ++sounds; }
    ClaimWorker::Opener StoreOpener(const std::string& store) override
    {
        const ClaimWorker::Opener real = StationWindow::StoreOpener(store);
        return [real, down = storeDown]() -> StoreResult<std::unique_ptr<ClaimStore>> {
            auto opened = real();
            if (!opened.Ok())
                return opened.Error();
            return std::unique_ptr<ClaimStore>(std::make_unique<FlakyStore>(std::move(opened.Value()), down));
        };
    }
};

// Simulated modems in the slots' places, a list and a state folder.
struct StationBench {
    // `places` slots, slot1 … slotN, and a list of `entries` MDNs,
    // 5550000001 up.
    StationBench(int places, int entries)
    {
        QDir(folder.path()).mkpath(QStringLiteral("sys/class/tty"));
        QDir(folder.path()).mkpath(QStringLiteral("dev"));
        QDir(folder.path()).mkpath(QStringLiteral("state"));
        std::string extras;
        for (int i = 1; i <= places; ++i) {
            links.push_back(Path("slot" + std::to_string(i)));
            extras += (extras.empty() ? "" : ":") + links.back();
            modems.emplace_back();
        }
        portMap = std::make_unique<PortMap>(Path("sys"), extras, Path("dev"));
        listPath = Path("list.txt");
        std::ofstream out(listPath);
        for (int i = 1; i <= entries; ++i)
            out << Mdn(i) << "\n";
        stateDir = Path("state");
        // Each test starts without remembered settings.
        QSettings(QStringLiteral("vavavediza"), QStringLiteral("vavavediza")).clear();
    }

    std::string Path(const std::string& name) const { return QDir(folder.path()).filePath(QString::fromStdString(name)).toStdString(); }
    static std::string Mdn(int i) { return std::to_string(5550000000LL + i); }
    static std::string Serial(int i) { return "99000086247185" + std::to_string(i); }

    // A good, quick modem with a serial of its own; faults and timings as
    // the test changes them.
    static ModemSimulator::Options Quick(int i)
    {
        ModemSimulator::Options options;
        options.baudRate = 115200;
        options.serial = Serial(i);
        options.restartTime = std::chrono::milliseconds(50);
        options.otaTime = std::chrono::milliseconds(100);
        options.otaProgressLines = 1;
        return options;
    }

    // A modem plugged into slot `i` (from 1).
    bool Plug(int i, const ModemSimulator::Options& options)
    {
        auto& modem = modems[static_cast<std::size_t>(i - 1)];
        if (modem)
            modem->Stop();
        modem = std::make_unique<ModemSimulator>(options);
        return modem->Start(links[static_cast<std::size_t>(i - 1)]);
    }
    ModemSimulator& Modem(int i) { return *modems[static_cast<std::size_t>(i - 1)]; }

    // The settings of a station on every slot, its settle time short.
    StationSettings Settings() const
    {
        StationSettings settings;
        settings.worklist = listPath;
        settings.slotPorts = links;
        settings.settleMs = 100;
        return settings;
    }

    // The claim store of the state folder as another program sees it.
    std::unique_ptr<ClaimStore> Store() const
    {
        auto opened = OpenClaimStore("", stateDir);
        return opened.Ok() ? std::move(opened.Value()) : nullptr;
    }

    QTemporaryDir folder;
    std::vector<std::string> links;
    std::vector<std::unique_ptr<ModemSimulator>> modems;
    std::unique_ptr<PortMap> portMap;
    std::string listPath;
    std::string stateDir;
    TestClock clock;
};

// A station window on `bench`, its setup dialog on the bench's ports.
inline std::unique_ptr<ScriptedStationWindow> WindowOn(StationBench& bench)
{
    return std::make_unique<ScriptedStationWindow>(bench.portMap.get(), &bench.clock, bench.stateDir);
}

// The tile's word, as the banner shows it.
inline QString WordOf(SlotTile* tile)
{
    return tile->banner->text->text();
}
