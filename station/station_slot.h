#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/baud_probe.h"
#include "platform/clock.h"
#include "platform/next_tick.h"
#include "provisioning/provisioning.h"
#include "provisioning/run_progress.h"
#include "records/run_recorder.h"
#include "station/claim_queue.h"
#include "station/slot_host.h"

class ModemPort;

// Where a slot is: one port of the station.
struct SlotPlace {
    // What the log, the store and the records call the slot: the port as
    // the operator named it ("COM3", "/dev/serial/by-path/…").
    std::string name;
    // The port as it was resolved, carried whole. Its device is what is
    // opened: the port's name that stays put where it has one (the hub's
    // socket, else the adapter), else its device; port.name is the slot's
    // name, so the log says "COM3 (…) disappeared".
    PortId port;

    // The port's stable name: what the slot opens, and what the claim of a
    // modem without a serial names.
    const std::string& StableName() const { return port.device; }
};

// What a slot is doing, for a face to show and act on.
enum class SlotState {
    NoPort,            // the port is not there (nothing plugged in); tried again every poll period
    Empty,             // the port is open and no modem answers
    Settling,          // a modem answers; its run starts when the settle time is over
    Starting,          // the list is looked at, the serial number read, the entry claimed
    Running,           // the run goes on
    Passed,            // the run succeeded; waiting for the modem to be taken out
    Failed,            // the run failed; waiting for the modem to be taken out
    UsedUp,            // nothing left for this modem ("Work list used up"); left alone until taken out
    Refused,           // the modem is in a run in another slot; left alone until taken out
    AlreadyProvisioned,  // the modem passed on this list before; left alone until taken out or forced
    StoreUnavailable,  // the claim store did not answer; tried again
    StoreRefused,      // the claim store refused this modem's claim for good; left alone until taken out
    WrongModem,        // the serial scanned is not this modem's; its run did not start, left alone until taken out
    Stopped,           // the station has ended
};

// "no port", "empty", "settling", "starting", "running", "passed", "failed",
// "used up", "refused", "already provisioned", "store unavailable", "store refused", "wrong modem", "stopped".
const char* SlotStateName(SlotState state);

// A settling modem's slot, while the station requires an operator and none
// is signed in: "Modem found at 115200 baud, not started: no operator signed in".
inline constexpr const char* kNoOperatorYet = "not started: no operator signed in";

// A slot as a face shows it, at one moment.
struct SlotView {
    SlotState state = SlotState::NoPort;
    // One line: "Waiting for a modem", "Modem found at 115200 baud, starting
    // in 2 s", the run's step and time, its result, "Work list used up", …
    std::string text;
    int permille = 0;                   // the bar: the run's progress, 1000 after a success
    std::optional<int> rate;            // the rate the modem answers at, once found
    std::optional<int> dbm;             // its latest idle reading
    std::optional<std::string> serial;  // the modem's serial number, once read
    // The entry of the modem in the slot: claimed for its run, or as its run
    // left it (a tied one may be released: ProvisioningStation::Release).
    std::optional<Entry> entry;
    // How the slot's latest run ended; none before its first end.
    std::optional<RunProgress::Result> result;
    // AlreadyProvisioned: the modem's earlier successful run on the list.
    std::optional<ProvisionedRun> provisioned;
};

// What a slot tells the face that holds it. Each call is made on the
// driving thread; the slot may be read inside it.
class SlotEvents {
public:
    virtual ~SlotEvents() = default;
    // Log text as the log window shows it (line ends converted): the run's
    // own and the slot's notes ("Work list used up", which entry the modem
    // got), in order.
    virtual void SlotLog(const class StationSlot& slot, const std::string& shown) = 0;
    // The slot's state, text or entry changed (a run's progress is read at
    // will: View()).
    virtual void SlotChanged(const class StationSlot& slot) = 0;
    // A run with an entry ended; its record is on its way to the disk (a
    // record that could not be written is said in the slot's log).
    virtual void SlotRunEnded(const class StationSlot& slot, const RunRecord& record) = 0;
    // That record's write answered: `problem` empty when it is on the disk
    // (a label may be printed for it).
    virtual void SlotRecordWritten(const class StationSlot& /*slot*/, const RunRecord& /*record*/,
                                   const std::string& /*problem*/)
    {
    }
    // What the slot's run goes through, as it happens (its start, steps,
    // waits, signal check, port lost): the machine's events while a run goes,
    // the serial number's read among them, before the slot knows whether
    // the run gets an entry. Not its log, nor the idle poll's readings.
    virtual void SlotRunEvent(const class StationSlot& /*slot*/, const ProvisioningEvent& /*event*/) {}
};

// One port of a station. An idle slot polls and looks for a modem as the
// window does; a modem that answers is left to settle, then, while the list
// has something for it, asked its serial number, given the entry the store
// claims for it and provisioned. Then the slot shows the result and waits
// until that modem is gone before it looks again, so a modem left in place
// is never provisioned twice.
//
// Nothing in it waits: it is stepped like the machine it holds (Step says
// when the next step is worth running), and the store's answers come through
// its host's ClaimQueue; an answer makes the slot Woken(). What a phase waits
// for, and does once that time is over, is one row of a table (kPhaseRows)
// that both the step and the wait read.
class StationSlot : private ProvisioningEvents {
public:
    StationSlot(SlotHost& host, SlotPlace place, ModemPort& port);
    ~StationSlot() override;
    StationSlot(const StationSlot&) = delete;
    StationSlot& operator=(const StationSlot&) = delete;

    // One step: the machine's tick, then what the slot does about it.
    NextTick Step();
    // When the next step is worth running, as the slot stands now.
    NextTick Wanted();
    // What to watch for the step's input or output; -1 for nothing.
    int Descriptor() const;
    // A store's answer arrived since the last step: step it now.
    bool Woken() const { return woken; }
    // Something outside the slot changed what it may do (the list came in).
    void Wake();

    const SlotPlace& Place() const { return place; }
    const std::string& Name() const { return place.name; }
    SlotView View();
    SlotState State() const;
    // A run goes on (from the serial number to the run's end).
    bool InRun() const;
    // A run's record is being written (on the recorder's thread); the
    // records are copied to the store once it is written.
    bool Writing() const { return recorder.Writing(); }
    // Readable while the answers of record writes wait; DeliverRecords
    // runs them.
    int RecordDescriptor() const { return recorder.Descriptor(); }
    void DeliverRecords() { recorder.Deliver(); }
    // Returns once the records posted are written; their answers come at
    // the next Step. It waits for the disk: for the station's end only.
    void WaitWritten() { recorder.WaitWritten(); }
    // The claims the slot holds (Entry::claimId): its run's, and one whose
    // end is on the way to the store.
    std::vector<std::int64_t> HeldClaims() const;
    // The run's report of the latest run; complete after SlotRunEnded.
    const RunReport& Report() const { return machine.Report(); }

    // The operator's Stop: the run ends as the Stop button ends it, and its
    // entry is handed back as a failed run's is. False when no run goes.
    bool StopRun();
    // The operator's Provision again, on a modem already provisioned
    // (AlreadyProvisioned): a new run, with the list's next MDN, recorded as
    // forced. False when the slot holds no such modem.
    bool Reprovision();
    // The operator released `mdn` (ProvisioningStation::Release): the
    // modem's entry, if it is that one, shows as the list's again.
    void Released(const std::string& mdn);
    // A scan of the modem's serial number ("scan the modem first"): the run
    // of the modem in the slot goes on past its serial only once a scan
    // equals it. A scan before the serial is read is kept for it.
    void Scanned(const std::string& code);
    // The slot waits for the modem's scan.
    bool WantsModemScan() const { return phase == Phase::Scanning; }

    // The station ends (a stop signal): a run is stopped as Stop does and
    // recorded, its claim kept as it is in the store (the same modem gets it
    // back); the port is closed and the slot stays stopped.
    void Shutdown();

    // How long a slot waits before it tries the store again.
    static constexpr uint32_t kStoreRetryMs = 5000;
    // A slot with a modem the list had nothing for looks again this often.
    static constexpr uint32_t kUsedUpRecheckMs = 5000;
    // A modem not heard for this long is gone, even when the machine had no
    // reading to take back (it shows "no signal" only once).
    static constexpr uint32_t kGoneAfterMs = 10000;
    // A run starts only on a modem heard this recently: one taken out a
    // moment ago has not missed a poll yet.
    static constexpr uint32_t kFreshMs = ProvisioningMachine::kPollPeriodMs + 500;

private:
    enum class Phase {
        Looking,     // no modem answers
        Settling,    // one does; the settle time runs
        Checking,    // the store is asked whether the list has anything left
        Reading,     // the run asks the serial number
        Scanning,    // the serial is read; the run holds until the operator scans the modem (ScanModemFirst)
        Asking,      // the store is asked whether this modem passed on the list already; the run holds
        Claiming,    // the store is asked for the modem's entry; the run holds
        Running,     // the run has its entry
        Waiting,     // for the modem to go: the run's result, or nothing for it
        StoreDown,   // the store failed; tried again at `retry`
        Stopped,
    };
    // A phase that waits for a time, and then acts if its guard lets it: the
    // time begins when the slot enters the phase (To). The modem's silence
    // ends each of them (kGoneAfterMs).
    struct PhaseRow {
        Phase phase;
        uint32_t (StationSlot::*deadlineMs)() const;  // from entering the phase
        bool (StationSlot::*guard)() const;           // the time counts, and the action may run; none: always
        void (StationSlot::*action)();                // once the time is over, on a fresh answer
    };
    static const PhaseRow kPhaseRows[];
    static const PhaseRow* RowOf(Phase phase);
    uint32_t SettleMs() const { return host.SettleMs(); }
    uint32_t UsedUpRecheckMs() const { return kUsedUpRecheckMs; }
    uint32_t StoreRetryMs() const { return kStoreRetryMs; }
    // Settling: not before the list is in and the last run's end is stored
    // (a run's end not yet in the store would make this modem's claim meet
    // its own last run); the station wakes the slot for the one, the answer
    // for the other.
    bool MayStart() const { return host.Ready() && !unfinished && !OperatorMissing(); }
    // The station wants an operator and none is signed in.
    bool OperatorMissing() const { return host.OperatorRequired() && host.Operator().empty(); }
    bool UsedUpWaits() const { return left == SlotState::UsedUp; }

    // ProvisioningEvents
    void OnEvent(const ProvisioningEvent& event) override;

    // While the slot looks for a modem on a port that has just come (or at
    // its start): its rate found by trying each in turn, as the window's
    // detection does, instead of the idle poll's misses and one rate a
    // cycle. True while it goes on or waits for the port.
    bool Probe();
    void SetPortMissing(bool missing);
    void Act();
    void Heard();
    void Unheard();
    void To(Phase next);
    void Note(const std::string& text);
    void AskAvailability();
    void TakeAvailability(const StoreResult<ListAvailability>& answer);
    void StartRun();
    // The serial is read: checked against the operator's scan where the
    // station asks for one, then the store asked.
    void SerialKnown();
    void AskProvisioned();
    void TakeProvisioned(const StoreResult<std::optional<ProvisionedRun>>& answer);
    void AskClaim();
    void TakeClaim(const StoreResult<Claim>& answer);
    void RunWithEntry(const Claim& claim, bool lostAnswer);
    void EndedWithout(SlotState why, const std::string& note);
    // The store's answer to this run's question or claim was an error: a
    // store down is asked again, a refusal leaves the modem alone.
    void StoreAnswerFailed(const StoreError& error);
    void StoreFailed(const StoreError& error, bool runGoing);
    void EndOfRun(const RunReport& report);
    // The record of the run that ended was written (or failed to be).
    void RecordWritten(const std::string& problem);
    void SendFinish();
    void TakeFinish(const StoreResult<Entry>& answer);
    std::optional<uint32_t> OwnWaitMs(uint32_t now) const;
    std::string WaitingText() const;
    // An answer for this slot, dropped once the slot is gone.
    template <typename T>
    ClaimQueue::Answer<T> Guarded(void (StationSlot::*take)(const StoreResult<T>&));

    SlotHost& host;
    SlotPlace place;
    ModemPort& port;
    Clock& clock;
    ProvisioningMachine machine;
    RunProgress progress;
    RunRecorder recorder;
    std::shared_ptr<StationSlot*> alive;

    Phase phase = Phase::Looking;
    Phase checkingFrom = Phase::Looking;  // where the slot asked the store from
    // Waiting: how the modem's run was left (Passed, Failed, UsedUp,
    // Refused, StoreRefused, AlreadyProvisioned).
    SlotState left = SlotState::Passed;
    bool woken = false;
    bool portMissing = false;
    std::optional<BaudProbe> probe;
    bool probeDue = true;         // at the start, and when the port comes back
    Deadline probeAgain;          // a port that would not open is tried then
    bool answering = false;
    uint32_t lastHeard = 0;
    std::optional<int> rate;
    std::optional<int> dbm;
    Deadline due;                 // the phase's row's time (settle, recheck, retry)
    // Why the slot waits: the store's problem, why it refused the claim, or
    // the slot whose run has this modem's entry (Refused).
    std::string why;
    std::optional<std::string> serial;
    bool askedAlready = false;    // the store had nothing for this modem
    bool keepClaim = false;       // the station ends: the claim stays as it is
    std::optional<Entry> entry;   // the modem's entry, claimed or as its run left it
    std::optional<RunProgress::Result> lastResult;  // of the latest run with an entry
    // A run's end the store has not taken yet (it failed, or it is asked).
    std::optional<std::pair<Entry, RunEnd>> unfinished;
    bool finishAsked = false;
    bool finishFailing = false;   // said once
    Deadline finishRetry;
    std::optional<ProvisionedRun> provisioned;  // this modem's earlier success on the list
    std::optional<std::string> forceSerial;     // the operator's Provision again, for this modem
    bool reprovisioning = false;  // this run's claim is one the operator forced
    // The log of a run before its entry is known, with the time of each
    // piece, for the record's log once it has one.
    std::vector<std::pair<std::string, RecordTime>> heldLog;
    std::optional<RecordTime> runStartedAt;
    std::optional<RecordTime> recordTime;  // the time the recorder is told
    std::optional<std::string> modemScan;  // scanned before the serial was read, for the next run
};
