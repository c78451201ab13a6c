#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record_store.h"
#include "records/run_record.h"

// The run records of a state folder that a shared store has not got yet.
// Records are written to runs.jsonl first, whatever the server does; a
// cursor beside it, runs.copied, keeps how far each store has them (a line
// "STORE_ID OFFSET" per store), so what could not be copied while the server
// was away is copied when it is back. The store keeps a record once however
// often it is sent, so a cursor lost or left behind costs time, never a
// record twice.
class RecordOutbox {
public:
    RecordOutbox(std::string stateDir, std::string storeId);

    struct Batch {
        std::vector<RunRecord> records;  // in file order
        // The SHA-256 of each record's line as it is in runs.jsonl: the
        // chain's latest hash goes to the server with it.
        std::vector<std::string> lineHashes;
        // Each line's "prev"; none for a line written before the chain.
        std::vector<std::optional<std::string>> linePrevs;
        std::uint64_t end = 0;           // runs.jsonl's offset past the lines read
    };

    // The records after the cursor, `most` at the most; lines that are not
    // records are passed over, a line not ended yet is left for later. Throws
    // StoreFailure when runs.jsonl cannot be read.
    Batch Next(std::size_t most) const;
    // The records up to `end` are in the store. A cursor that cannot be
    // written is no failure: the next copy starts earlier.
    void Done(std::uint64_t end) const;
    std::uint64_t Cursor() const;

    static std::string CursorPath(const std::string& stateDir);  // <stateDir>/runs.copied

private:
    RecordStore records;
    std::string storeId;
};
