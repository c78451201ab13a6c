/*
 * Turns the --history and --stats options into a checked HistoryRequest and answers it as text.
 * Records keeps the store location and counts the record lines that scans could not read; Answer
 * picks among a statistics summary, JSON or CSV lines, and a table. AnswerHistory adds the note
 * about unread lines only when the answer itself succeeded.
 */
#include "cli/history_query.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "provisioning/input_rules.h"
#include "records/history_table.h"
#include "records/record_store.h"
#include "station/store_choice.h"

namespace {

// The records a question is about, newest first, to `take` until it returns
// false: the state folder's, or those of every station on a server.
struct Records {
    // Both are held by reference, so a Records must not outlive the strings it was built from;
    // AnswerHistory keeps it as a local for that reason.
    const std::string& where;
    const std::string& stateDir;

    // Lines of the state folder's records that hold none, as scans met them.
    mutable UnreadLines unread;

    // `unread` is mutable so that this const scan can still add to its count.
    bool Scan(const HistoryFilter& filter, const std::function<bool(RunRecord&&)>& take, std::string& error) const
    {
        return ScanStoreRecords(where, stateDir, filter, take, &error, &unread);
    }

    // Said, so that a file spoilt in part does not pass for fewer runs.
    std::string Note() const
    {
        if (unread.count == 0)
            return std::string();
        const std::string lines = unread.count == 1 ? "1 line" : std::to_string(unread.count) + " lines";
        return lines + " of " + RecordStore(stateDir).RecordsPath() + " could not be read as run records and " +
               (unread.count == 1 ? "was" : "were") + " left out (the first is line " +
               std::to_string(unread.firstLine) + ")";
    }
};

// Records as lines of text, oldest first.
std::optional<std::string> Lines(const Records& store, const HistoryRequest& request,
                                 const std::function<std::string(const RunRecord&)>& line, std::string& error)
{
    // No count means every matching record.
    return StoreRecordLines(store.where, store.stateDir, request.filter, request.count.value_or(SIZE_MAX), line,
                            error, &store.unread);
}

}  // namespace

bool AnyHistoryOption(const HistoryCommandLine& line)
{
    return line.csv || line.serial || line.since || line.result;
}

std::optional<std::string> CheckHistoryRequest(const HistoryCommandLine& line, const std::optional<std::string>& mdn,
                                               std::optional<std::size_t> count, bool json,
                                               HistoryRequest& request)
{
    // The request is reset first, so an early return leaves nothing behind from an earlier call.
    request = HistoryRequest{};
    request.stats = line.stats;
    // Format clashes are refused before any filter is read.
    if (line.csv && json)
        return "--csv and --json go one at a time";
    if (line.csv && line.stats)
        return "--csv goes with --history; --stats prints a table or, with --json, one object";
    // CSV wins over JSON, and a table is the default.
    request.format = line.csv ? HistoryFormat::Csv : json ? HistoryFormat::Json : HistoryFormat::Table;

    if (mdn) {
        if (!AllDigits(*mdn))
            return "--mdn wants the MDN's digits, not " + Quoted(*mdn);
        request.filter.mdn = *mdn;
    }
    if (line.serial) {
        if (line.serial->empty())
            return "--serial wants a modem's serial number";
        request.filter.serial = *line.serial;
    }
    if (line.result) {
        const auto outcome = RunOutcomeFromString(*line.result);
        if (!outcome)
            return "--result wants one of success, error, open-failed, no-modem, interrupted, not " +
                   Quoted(*line.result);
        request.filter.result = outcome;
    }
    if (line.since) {
        request.filter.since = ParseHistoryTime(*line.since);
        if (!request.filter.since)
            return "--since wants a day (2026-12-13, from local midnight) or a time (2026-12-13T08:30 local, "
                   "2026-12-13T08:30:00Z UTC), not " + Quoted(*line.since);
    }
    // With neither N nor --since, only the default number of records is shown; with --since and no
    // N, the count stays empty, which means all records since that time.
    request.count = count;
    if (!count && !line.since)
        request.count = kDefaultHistoryCount;
    return std::nullopt;
}

namespace {

HistoryAnswer Answer(const HistoryRequest& request, const Records& store)
{
    const std::string& stateDir = store.stateDir;
    const std::string& storeUrl = store.where;
    HistoryAnswer answer;
    std::string error;
    // Reports whatever the failing scan wrote into `error`, with exit status 1.
    auto failed = [&] {
        answer.status = 1;
        answer.err = error;
        return answer;
    };

    if (request.stats) {
        StatsCounter counter;
        // The statistics take every matching record; `count` plays no part here.
        if (!store.Scan(request.filter, [&](RunRecord&& record) {
                counter.Add(record);
                return true;
            }, error))
            return failed();
        const HistoryStats stats = counter.Result();
        answer.out = request.format == HistoryFormat::Json ? StatsJson(stats) + "\n" : FormatStatsTable(stats);
        return answer;
    }

    switch (request.format) {
    case HistoryFormat::Json: {
        const auto text = Lines(store, request, [](const RunRecord& r) { return r.ToJson() + "\n"; }, error);
        if (!text)
            return failed();
        answer.out = *text;
        return answer;
    }
    case HistoryFormat::Csv: {
        // On a terminal, CSV cells show control characters as '?'.
        const CsvTarget target = request.terminal ? CsvTarget::Terminal : CsvTarget::File;
        const auto text = Lines(store, request, [target](const RunRecord& r) { return HistoryCsvRow(r, target); },
                                error);
        if (!text)
            return failed();
        // The header is written even when no row matches.
        answer.out = HistoryCsvHeader() + *text;
        return answer;
    }
    case HistoryFormat::Table:
        break;
    }
    std::vector<RunRecord> records;
    const std::size_t limit = request.count.value_or(SIZE_MAX);
    // The scan comes newest first and stops once `limit` records are held: a count of 5 keeps the
    // five newest. They are then reversed to show oldest first.
    if (!store.Scan(request.filter, [&](RunRecord&& record) {
            records.push_back(std::move(record));
            return records.size() < limit;
        }, error))
        return failed();
    std::reverse(records.begin(), records.end());
    if (!records.empty()) {
        answer.out = FormatHistoryTable(records, TableTime::Local, TableColumns::WithIdentities);
    } else {
        const HistoryFilter& f = request.filter;
        const bool filtered = !f.mdn.empty() || !f.serial.empty() || f.result || f.since || f.before;
        // An empty table is not a failure, and the status stays 0. The message says whether a
        // filter left nothing or whether the folder or server holds no runs at all.
        answer.err = filtered ? "no recorded run matches"
                     : storeUrl.empty() ? "no runs recorded in " + stateDir
                                        : "no runs recorded on " + StoreDisplayName(storeUrl, stateDir);
    }
    return answer;
}

}  // namespace

HistoryAnswer AnswerHistory(const HistoryRequest& request, const std::string& stateDir, const std::string& storeUrl)
{
    const Records store{storeUrl, stateDir};
    HistoryAnswer answer = Answer(request, store);
    // After a failed answer the note is dropped, so only the error is shown.
    if (answer.status == 0)
        answer.note = store.Note();
    return answer;
}
