/*
 * Keeps a per-store cursor into runs.jsonl so that run records are copied to each shared store
 * only from where that store left off. The cursor file holds one "id offset" line per store.
 * Cursor and Done read it through OtherLines. Next reads records from this store's offset through
 * RecordStore::ReadLinesFrom and adds each line's hash and "prev". Done rewrites the whole file
 * with this store's line replaced by the new end, keeping other stores' lines as they were.
 */
#include "station/record_outbox.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/descriptor.h"
#include "platform/write_all.h"
#include "records/record_chain.h"
#include "station/store_failure.h"

namespace {

// The cursor file's lines but the one of `storeId`, and that one's offset.
std::vector<std::string> OtherLines(const std::string& path, const std::string& storeId, std::uint64_t& offset)
{
    // A missing file gives offset 0 and no lines. A line that does not parse as a word and a
    // number is neither kept nor counted, so it is gone after the next Done. If storeId appears
    // twice, the last line wins.
    std::vector<std::string> others;
    offset = 0;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id;
        std::uint64_t value = 0;
        if (!(fields >> id >> value))
            continue;
        if (id == storeId)
            offset = value;
        else
            others.push_back(line);
    }
    return others;
}

}  // namespace

RecordOutbox::RecordOutbox(std::string stateDir, std::string storeId)
    : records(std::move(stateDir)), storeId(std::move(storeId))
{
}

std::string RecordOutbox::CursorPath(const std::string& stateDir)
{
    return stateDir + "/runs.copied";
}

std::uint64_t RecordOutbox::Cursor() const
{
    std::uint64_t offset = 0;
    OtherLines(CursorPath(records.Dir()), storeId, offset);
    return offset;
}

RecordOutbox::Batch RecordOutbox::Next(std::size_t most) const
{
    Batch batch;
    std::string error;
    // The callback returns false once the batch holds `most` records, which ends the read. The
    // check comes after the push, so a `most` of 0 still takes one record.
    const auto end = records.ReadLinesFrom(Cursor(), [&](RunRecord&& record, std::string_view line, std::uint64_t) {
        batch.records.push_back(std::move(record));
        batch.lineHashes.push_back(Sha256Hex(line));
        batch.linePrevs.push_back(PrevOf(line));
        return batch.records.size() < most;
    }, &error);
    // An empty end means the file could not be read; this becomes a StoreFailure of kind
    // Unavailable.
    if (!end)
        ThrowStoreError(StoreError::Kind::Unavailable, "run records not copied: " + error);
    batch.end = *end;
    return batch;
}

void RecordOutbox::Done(std::uint64_t end) const
{
    const std::string path = CursorPath(records.Dir());
    std::uint64_t old = 0;
    std::vector<std::string> lines = OtherLines(path, storeId, old);
    // This store's line is always appended last, so the order of stores in the file shifts as each
    // one reports.
    lines.push_back(storeId + " " + std::to_string(end));
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    // A file of our own, renamed over the old one: a link put there is
    // replaced, never written through. Not synced: a cursor a crash takes
    // back only makes the next copy send records the store drops.
    const std::string temporary = path + ".new-" + std::to_string(::getpid());
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A temporary that cannot be opened leaves the old cursor as it is, with nothing thrown.
    if (!fd.Valid())
        return;
    const bool written = WriteAll(fd.Get(), text) == 0;
    // A failed write, close or rename removes the temporary and keeps the old cursor file.
    if (fd.Close() != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}
