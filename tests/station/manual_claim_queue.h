#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/claim_queue.h"

// A ClaimQueue whose answers come when the test says: each call waits in
// order until Answer() makes it on a real store and delivers its answer, or
// answers it with `failure` while that is set (a store that is down), or
// makes it and answers an error (an answer lost on the way back from a
// server: LoseNextAnswer).
class ManualClaimQueue : public ClaimQueue {
public:
    explicit ManualClaimQueue(ClaimStore& store) : store(store) {}

    void Import(WorkList list, Answer<ImportReport> answer) override
    {
        Ask("import", [this, list, answer] { Give<ImportReport>(answer, [&] { return store.Import(list); }); });
    }
    void ClaimEntry(ClaimRequest request, Answer<Claim> answer) override
    {
        Ask("claim", [this, request, answer] { Give<Claim>(answer, [&] { return store.ClaimEntry(request); }); });
    }
    void Provisioned(std::string list, std::string serial, Answer<std::optional<ProvisionedRun>> answer) override
    {
        Ask("provisioned", [this, list, serial, answer] {
            Give<std::optional<ProvisionedRun>>(answer, [&] { return store.Provisioned(list, serial); });
        });
    }
    void Finish(Entry claim, RunEnd end, Answer<Entry> answer) override
    {
        Ask("finish", [this, claim, end, answer] { Give<Entry>(answer, [&] { return store.Finish(claim, end); }); });
    }
    void Release(std::string mdn, Answer<Entry> answer) override
    {
        Ask("release", [this, mdn, answer] { Give<Entry>(answer, [&] { return store.Release(mdn); }); });
    }
    void Counts(std::string list, Answer<ListCounts> answer) override
    {
        Ask("counts", [this, list, answer] { Give<ListCounts>(answer, [&] { return store.Counts(list); }); });
    }
    void Availability(std::string list, Answer<ListAvailability> answer) override
    {
        Ask("availability",
            [this, list, answer] { Give<ListAvailability>(answer, [&] { return AvailabilityOf(store, list); }); });
    }
    void CopyRecords(Answer<RecordCopyReport> answer) override
    {
        Ask("copy", [this, answer] {
            Give<RecordCopyReport>(answer, [&] { return copies ? copies() : store.CopyRecords(); });
        });
    }

    // Answers every call waiting, and those their answers make, in order.
    void AnswerAll()
    {
        while (AnswerOne()) {
        }
    }
    // Answers the oldest call waiting; false when none waits.
    bool AnswerOne()
    {
        if (waiting.empty())
            return false;
        Call next = std::move(waiting.front());
        waiting.pop_front();
        losing = next.lose;
        failing = next.fail;
        next.make();
        losing.reset();
        failing.reset();
        return true;
    }
    // The next call of this name ("claim", "finish", …) reaches the store,
    // and its answer is lost on the way back: it is answered `error`.
    void LoseNextAnswer(const std::string& name, StoreError error) { toLose.emplace(name, std::move(error)); }
    // The next call of this name never reaches the store: it is answered
    // `error` (a refusal the store would give).
    void FailNext(const std::string& name, StoreError error) { toFail.emplace(name, std::move(error)); }
    std::size_t Waiting() const { return waiting.size(); }
    // Every call asked, by name ("claim", "finish", …), in order.
    std::vector<std::string> asked;
    // While set, calls are answered with this instead of reaching the store.
    std::optional<StoreError> failure;
    // CopyRecords, in place of the store's (one of a single machine copies
    // nothing).
    std::function<StoreResult<RecordCopyReport>()> copies;
    // Told of each call as it is asked.
    std::function<void(const std::string&)> onAsk;

private:
    struct Call {
        std::function<void()> make;
        std::optional<StoreError> lose;
        std::optional<StoreError> fail;
    };

    void Ask(const std::string& name, std::function<void()> make)
    {
        asked.push_back(name);
        if (onAsk)
            onAsk(name);
        Call call{std::move(make), std::nullopt};
        if (toLose && toLose->first == name) {
            call.lose = std::move(toLose->second);
            toLose.reset();
        }
        if (toFail && toFail->first == name) {
            call.fail = std::move(toFail->second);
            toFail.reset();
        }
        waiting.push_back(std::move(call));
    }
    template <typename T, typename Make>
    void Give(const Answer<T>& answer, Make make)
    {
        const std::optional<StoreError> instead = failure ? failure : failing;
        StoreResult<T> result = instead ? StoreResult<T>(*instead) : make();
        if (losing && !failure)
            result = StoreResult<T>(*losing);
        if (answer)
            answer(result);
    }

    ClaimStore& store;
    std::deque<Call> waiting;
    std::optional<std::pair<std::string, StoreError>> toLose;
    std::optional<std::pair<std::string, StoreError>> toFail;
    std::optional<StoreError> failing;  // the answer of the call being made, instead of the store's
    std::optional<StoreError> losing;  // the answer of the call being made
};
