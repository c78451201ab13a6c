#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "station/claim_queue.h"

// A ClaimQueue whose answers come when the test says: each call waits in
// order until Answer() makes it on a real store and delivers its answer, or
// answers it with `failure` while that is set (a store that is down).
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

    // Answers every call waiting, and those their answers make, in order.
    void AnswerAll()
    {
        while (!waiting.empty()) {
            std::function<void()> next = std::move(waiting.front());
            waiting.pop_front();
            next();
        }
    }
    std::size_t Waiting() const { return waiting.size(); }
    // Every call asked, by name ("claim", "finish", …), in order.
    std::vector<std::string> asked;
    // While set, calls are answered with this instead of reaching the store.
    std::optional<StoreError> failure;

private:
    void Ask(const std::string& name, std::function<void()> call)
    {
        asked.push_back(name);
        waiting.push_back(std::move(call));
    }
    template <typename T, typename Call>
    void Give(const Answer<T>& answer, Call call)
    {
        StoreResult<T> result = failure ? StoreResult<T>(*failure) : call();
        if (answer)
            answer(result);
    }

    ClaimStore& store;
    std::deque<std::function<void()>> waiting;
};
