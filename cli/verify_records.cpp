/*
 * Checks runs.jsonl's chain first; if the file cannot be checked, the answer is status 1 with only
 * `err`. A clean chain with a store URL is then held against the server. Any records the server
 * has after the file's last hash turn the finding into a cut tail.
 */
#include "cli/verify_records.h"

#include "records/record_chain.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "station/postgres_records.h"

VerifyAnswer VerifyRecords(const std::string& stateDir, const std::string& storeUrl)
{
    VerifyAnswer answer;
    const RecordStore store(stateDir);
    ChainReport report;
    std::string error;
    if (!store.VerifyChain(report, &error)) {
        answer.status = 1;
        answer.err = "run records not verified: " + error;
        return answer;
    }
    // The server is asked only of a file whose lines hold: the first break
    // is the one named.
    if (report.Clean() && !storeUrl.empty()) {
        const auto after = PgRecordsAfter(storeUrl, report.lastHash, ThisStation().host, &error);
        if (!after) {
            answer.status = 1;
            answer.err = "run records not verified against the server: " + error;
            return answer;
        }
        // The break is placed just past the file's last line, with the server's count as the
        // missing records.
        if (*after > 0) {
            report.fault = ChainReport::Break::TailCut;
            report.line = report.lines + 1;
            report.missing = *after;
        }
    }
    answer.status = report.Clean() ? 0 : 1;
    answer.out = store.RecordsPath() + ": " + report.Text() + "\n";
    return answer;
}
