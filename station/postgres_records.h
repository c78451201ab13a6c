#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/history_query.h"
#include "records/run_record.h"
#include "station/pg_connection.h"

// The copy of every station's run records on the workshop's server: one row
// a record, keyed by the SHA-256 of what makes the run that run (its start,
// MDN, port, device and station), so that a record sent twice (a cursor
// lost, an answer lost, by another version of the program) is kept once.

// Sends `records` in one statement; how many the server did not have. Each
// takes along the SHA-256 of its line in runs.jsonl (`lineHashes`, in the
// same order; none when empty) and the line's link to the one before
// (`linePrevs`), so that the server knows the chain's latest hash.
std::int64_t InsertPgRecords(PgConnection& connection, const std::vector<RunRecord>& records, PgDeadline deadline,
                             const std::vector<std::string>& lineHashes = {},
                             const std::vector<std::optional<std::string>>& linePrevs = {});

// How many records on the server `url` follow, link by link, the line whose
// SHA-256 is `hash`: records a runs.jsonl that ends with that line has lost.
// At the chain's start (an empty file) only the records of `station` count,
// as every station's first line links there. None, with one line in
// `error`, when the server cannot be read; a server without our tables, or
// of a version before the chain, knows of none.
std::optional<std::uint64_t> PgRecordsAfter(const std::string& url, const std::string& hash,
                                            const std::string& station, std::string* error,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Every record on the server `url` that `filter` lets through, newest first
// (by start), to `take` until it returns false. A server without our tables
// has no records. False, with one line in `error`, when the server cannot
// be read; each wait is bounded by `timeout`.
bool ScanPgRecords(const std::string& url, const HistoryFilter& filter,
                   const std::function<bool(RunRecord&&)>& take, std::string* error,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
