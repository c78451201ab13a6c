#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "station/claim_queue.h"
#include "station/work_list.h"

class SlotEvents;

// What a slot asks of the station that holds it: the store, the list, the
// clock and the face, and the few things the station keeps for all its
// slots (the claims they hold, the operator's word to provision again, the
// counts and the records' copy). A slot knows nothing else of its station.
class SlotHost {
public:
    virtual ~SlotHost() = default;

    virtual Clock& GetClock() = 0;
    virtual const std::string& StateDir() const = 0;
    // From a modem's first answer to its run.
    virtual uint32_t SettleMs() const = 0;
    virtual SlotEvents& Events() = 0;
    virtual ClaimQueue& Store() = 0;
    virtual const WorkList& List() const = 0;
    // The list is in the store: a slot may claim.
    virtual bool Ready() const = 0;

    // A call of a slot was answered; `reached`: the store answered it (a
    // refusal too), rather than being unavailable.
    virtual void StoreAnswered(bool reached) = 0;
    // The claims the slots hold (StationSlot::HeldClaims).
    virtual bool HoldsClaim(std::int64_t claimId) const = 0;
    virtual int ClaimsHeld() const = 0;
    // The operator wants the modem with `serial` provisioned again, once.
    virtual bool ReprovisionAllowed(const std::string& serial) const = 0;
    // That run has its entry: the next one is left alone again.
    virtual void Reprovisioned(const std::string& serial) = 0;
    // A claim or a run's end changed the list.
    virtual void ListChanged() = 0;
    // A run's record is in the state folder.
    virtual void RecordWritten() = 0;
    // Who does the runs (signed in, or --operator), kept in each record and
    // claim; empty: no one. A station that requires one starts no run
    // without.
    virtual std::string Operator() const { return std::string(); }
    virtual bool OperatorRequired() const { return false; }
    // "Scan the modem first": no run goes past the modem's serial until the
    // operator's scan of it equals it.
    virtual bool ScanModemFirst() const { return false; }
};
