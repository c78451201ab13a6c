/*
 * Serves the shop page for every bench that reports to one store server. About every two seconds,
 * ShopReader asks the server for the fresh benches and today's runs on a job thread, then gives
 * each answer to the board on the loop's thread. ShopServer's drivers answer the page from that
 * board. Both run in one PollLoop until a stop signal, which gives exit status 130.
 */
#include "cli/shop_command.h"

#include <chrono>
#include <optional>

#include <unistd.h>

#include "cli/result_line.h"
#include "cli/say.h"
#include "station/shop_board.h"
#include "station/shop_feed.h"
#include "station/shop_server.h"
#include "platform/job_thread.h"
#include "platform/poll_loop.h"
#include "records/history_query.h"
#include "records/record_store.h"
#include "station/postgres_records.h"
#include "station/postgres_shop.h"
#include "station/store_choice.h"

namespace {

// Asks the server what it knows of the benches every period, on a thread of
// its own, and hands each answer to the board on the loop's thread.
class ShopReader : public LoopDriver {
public:
    static constexpr uint32_t kPeriodMs = 2000;
    // A bench that has not reported for this long has gone.
    static constexpr std::chrono::seconds kFresh{30};

    ShopReader(Clock& clock, ShopBoard& board, std::string url) : clock(clock), board(board), url(std::move(url)) {}

    NextTick Step() override
    {
        // The answers of finished jobs are run first, so a Take can clear asked before the check
        // below.
        jobs.Deliver();
        if (!asked && due.ExpiredAt(clock.GetTickCount()))
            Ask();
        // While a question is out, the reader wakes on the jobs' descriptor or after a period;
        // otherwise it wakes when the next question is due.
        return NextTick::OnInputOrAfter(asked ? kPeriodMs : due.RemainingAt(clock.GetTickCount()));
    }
    int Descriptor() const override { return jobs.Descriptor(); }
    bool Finished() const override { return stopped; }
    void Interrupt() override { stopped = true; }

private:
    struct Read {
        std::optional<std::vector<PgBench>> benches;
        std::vector<RunRecord> today;
        std::string error;
    };

    void Ask()
    {
        // Only one question is out at a time. The next one is due a period after this one was
        // asked, not after its answer, so a read that takes 3 s is followed by the next question
        // at once.
        asked = true;
        due = Deadline::From(clock, kPeriodMs);
        // The URL is copied into the job, so the thread does not read the reader's members.
        jobs.Post([this, url = url] {
            // Held in a shared pointer so the callback handed back to the loop's thread can own
            // the answer.
            auto read = std::make_shared<Read>();
            read->benches = ReadPgBenches(url, kFresh, read->error);
            // Today's runs are read only when the benches could be read; a failure in either read
            // lands in error.
            if (read->benches) {
                HistoryFilter today;
                today.since = LocalDayStart(WallNow());
                ScanPgRecords(url, today, [&read](RunRecord&& record) {
                    read->today.push_back(std::move(record));
                    return true;
                }, &read->error);
            }
            return [this, read] { Take(*read); };
        });
    }

    void Take(const Read& read)
    {
        asked = false;
        // On a failure the board keeps what it last showed.
        if (!read.error.empty()) {
            // Said once while it fails, and once when it answers again.
            if (!failing)
                Say({"the shop's page cannot read the server: " + read.error + "; it is asked again"});
            failing = true;
            return;
        }
        if (failing)
            Say({"the shop's page reads the server again"});
        failing = false;
        std::vector<ShopBoard::Bench> benches;
        for (const PgBench& bench : *read.benches)
            benches.push_back({bench.station, bench.slots, bench.counts});
        board.Benches(benches);
        board.Runs(read.today, WallNow());
    }

    Clock& clock;
    ShopBoard& board;
    std::string url;
    JobThread jobs;
    Deadline due;
    bool asked = false;
    bool failing = false;
    bool stopped = false;
};

}  // namespace

int ServeShopCommand(const StationRequest& request, SignalPipe& stopSignals)
{
    Clock& clock = SystemClock::Instance();
    ShopBoard board("");
    ShopReader reader(clock, board, request.store);
    bool stopped = false;
    // The server's stop test becomes true once the loop has ended or the reader was interrupted.
    ShopServer server(clock, board,
                      ShopServer::Settings{.where = *request.serve,
                                           .hosts = {},
                                           .stateDir = StateDir(),
                                           .store = request.store},
                      [&stopped, &reader] { return stopped || reader.Finished(); });
    // A server that cannot start ends the command with status 1 before any loop runs.
    if (const std::string problem = server.Start(); !problem.empty()) {
        Say({"--serve: " + problem});
        return 1;
    }
    Say({ServeNotice(*request.serve, server.Port()) + ", for every bench of " +
         StoreDisplayName(request.store, StateDir())});
    PollLoop loop(clock, &stopSignals);
    loop.Add(reader);
    for (LoopDriver* driver : server.Drivers())
        loop.Add(*driver);
    const int signal = loop.Run();
    // From here on, the server's stop test holds even if the reader never finished.
    stopped = true;
    // Any nonzero result from Run gives the interrupted status, 130; a zero result gives 0.
    return signal != 0 ? ExitStatusOf(RunOutcome::Interrupted) : 0;
}
