#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/history_query.h"
#include "platform/descriptor.h"
#include "records/record_chain.h"
#include "records/run_record.h"

// Where run records live: $VAVAVEDIZA_STATE_DIR when set and not empty, else
// $XDG_STATE_HOME/vavavediza when XDG_STATE_HOME is an absolute path, else
// $HOME/.local/state/vavavediza (the home folder from the password database
// when HOME is unset). Empty when no home folder can be found. Nothing is
// created here.
std::string StateDir();

// What RecordStore::Append managed to do.
struct RecordWriteResult {
    // Empty when the line is in runs.jsonl and synced; else one plain line
    // for the run's log, e.g. "Run record not written: /x/runs.jsonl: No
    // space left on device; kept to be written with the next record".
    std::string message;

    bool Ok() const { return message.empty(); }
};

// The run records under one state folder:
//   runs.jsonl                 one RunRecord a line, only ever appended to
//   runs/<time>-<MDN>.log      the whole log of one run
// Folders are created on the first write, mode 0700; files are mode 0600.
// Several processes may write to the same folder at once. Copies of a store
// share the records it could not write yet.
class RecordStore {
public:
    explicit RecordStore(std::string stateDir);

    const std::string& Dir() const { return dir; }
    std::string RecordsPath() const;  // <dir>/runs.jsonl

    // Appends the record to runs.jsonl and syncs it (its log, if any,
    // written already by a RunLogFile). runs.jsonl must be a regular file: a
    // link, a FIFO or a device is refused, never followed. A last line left
    // without its line end is ended first. The file gets the whole record or
    // nothing of it: what a full disk or a failed sync left of it is cut off
    // again, and the record is kept to go before the next one this store
    // (or a copy of it) appends. Never throws.
    RecordWriteResult Append(const RunRecord& record) const;
    // Records an Append could not write, waiting for the next one.
    std::size_t Unwritten() const;

    // The last `n` records, oldest first. The file is read from its end in
    // blocks; lines that are not records are skipped, and a record appended
    // after a line a crash cut short is still found. A missing file is an
    // empty history; a store without a folder or a file that cannot be read
    // gives an empty history and, when `error` is given, a one-line reason
    // there.
    std::vector<RunRecord> ReadHistory(std::size_t n, std::string* error = nullptr) const;
    // The same for the last `n` records that `filter` lets through.
    std::vector<RunRecord> ReadHistory(const HistoryFilter& filter, std::size_t n,
                                       std::string* error = nullptr) const;
    // Every record that `filter` lets through, newest line first, to `take`
    // until it returns false. Lines the filter rules out by their bytes are
    // not parsed; those read that hold no record (blank lines aside) are
    // counted in `unread`. False, with the reason in `error`, when the file
    // could not be read (a missing file is no records and no error).
    bool Scan(const HistoryFilter& filter, const std::function<bool(RunRecord&&)>& take,
              std::string* error = nullptr, UnreadLines* unread = nullptr) const;

    // Every record in the whole lines from byte `offset` on, first first,
    // with the offset just past its line, to `take` until it returns false;
    // a last line without its line end yet is left for later. An offset past
    // the end or not at the start of a line (another file now) reads from
    // the start. The offset reached (past the last line read), or none with
    // the reason in `error` when the file could not be read (a missing file
    // is no records, offset 0).
    std::optional<std::uint64_t> ReadFrom(std::uint64_t offset,
                                          const std::function<bool(RunRecord&&, std::uint64_t)>& take,
                                          std::string* error = nullptr) const;

    // The same, with each record's line as it is in the file (no line end).
    std::optional<std::uint64_t> ReadLinesFrom(
        std::uint64_t offset, const std::function<bool(RunRecord&&, std::string_view, std::uint64_t)>& take,
        std::string* error = nullptr) const;

    // Reads the whole of runs.jsonl, never through a link, and checks the
    // chain of its lines (records/record_chain.h). False, with the reason in
    // `error`, when it cannot be read; a missing file is an empty chain.
    bool VerifyChain(ChainReport& report, std::string* error = nullptr) const;

private:
    struct Waiting;

    std::string dir;
    std::shared_ptr<Waiting> waiting;
};

// The log of one run, written as the run goes, so that a long or flooded run
// costs no memory. Finished, it is synced, and its name goes into the run's
// record. Never throws: a failure is kept and reported by Finish.
class RunLogFile {
public:
    // Creates runs/<started_at as 20261213T033209.123Z>-<MDN digits or
    // "none">.log under the store's folder, never over an existing file:
    // "-2", "-3", … are added. runs/ must be a folder, not a link to one.
    RunLogFile(const RecordStore& store, RecordTime startedAt, const std::string& mdn);
    ~RunLogFile();
    RunLogFile(const RunLogFile&) = delete;
    RunLogFile& operator=(const RunLogFile&) = delete;

    // Text as the log shows it ("\n" line ends); each line that begins in
    // it starts with `now` in UTC to the millisecond.
    void Append(const std::string& text, RecordTime now);
    // Syncs and closes. The file's name relative to the state folder, or
    // none with the reason in `error` (and nothing of a failed log left).
    std::optional<std::string> Finish(std::string& error);
    // The name Finish will give while nothing has failed so far; none once
    // something did.
    std::optional<std::string> Name() const;

private:
    Descriptor folder;  // runs/, opened without following a link
    Descriptor fd;
    std::string name;      // in runs/
    std::string path;
    std::string relative;  // to the state folder
    std::string failure;
    bool atLineStart = true;
};
