#include "station/postgres_records.h"

#include <optional>

#include "records/record_chain.h"
#include "station/postgres_schema.h"

namespace {

// Rows fetched at a time: a long history is never held whole.
constexpr int kFetchRows = 1000;

}  // namespace

std::int64_t InsertPgRecords(PgConnection& connection, const std::vector<RunRecord>& records, PgDeadline deadline,
                             const std::vector<std::string>& lineHashes,
                             const std::vector<std::optional<std::string>>& linePrevs)
{
    std::vector<std::optional<std::string>> lines, keys, starts, mdns, serials, results, stations, hashes, prevs;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const RunRecord& record = records[i];
        hashes.push_back(i < lineHashes.size() ? std::optional<std::string>(lineHashes[i]) : std::nullopt);
        prevs.push_back(i < linePrevs.size() ? linePrevs[i] : std::nullopt);
        lines.push_back(record.ToJson());
        starts.push_back(FormatUtcTimestamp(record.startedAt));
        // A run is its start, to the millisecond, on its station's port with
        // its MDN: what no later version of the record's JSON changes.
        keys.push_back(*starts.back() + '\x1f' + record.mdn + '\x1f' + record.port + '\x1f' + record.device + '\x1f' +
                       record.station.value_or(""));
        mdns.push_back(record.mdn);
        serials.push_back(StoredSerial(record.serial));
        results.push_back(ToString(record.result));
        stations.push_back(record.station);
    }
    return connection
        .Exec("INSERT INTO vavavediza.records (digest, started_at, mdn, serial, result, station, record, "
              "line_sha256, prev) "
              "SELECT sha256(convert_to(r.key, 'UTF8')), r.started_at::timestamptz, r.mdn, r.serial, r.result, "
              "r.station, r.record, r.line_sha256, r.prev "
              "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
              "$8::text[], $9::text[]) "
              "AS r(record, key, started_at, mdn, serial, result, station, line_sha256, prev) "
              "ON CONFLICT (digest) DO NOTHING",
              {PgTextArray(lines), PgTextArray(keys), PgTextArray(starts), PgTextArray(mdns), PgTextArray(serials),
               PgTextArray(results), PgTextArray(stations), PgTextArray(hashes), PgTextArray(prevs)},
              deadline)
        .Affected();
}

bool ScanPgRecords(const std::string& url, const HistoryFilter& filter,
                   const std::function<bool(RunRecord&&)>& take, std::string* error,
                   std::chrono::milliseconds timeout)
{
    if (error != nullptr)
        error->clear();
    auto result = GuardedStoreCall([&]() -> StoreResult<bool> {
        PgConnection connection(url, PgConnection::Settings{timeout, "vavavediza history"});
        connection.Connect(connection.Deadline());
        if (PgSchemaForReading(connection, connection.Deadline()) == 0)
            return true;
        // The server narrows by the fields it keeps apart; the filter itself
        // decides on each record, as it does on the local history.
        std::string where = "true";
        PgParams params;
        auto narrow = [&](const char* condition, std::string value) {
            params.push_back(std::move(value));
            where += std::string(" AND ") + condition + " $" + std::to_string(params.size());
        };
        if (!filter.partial && !filter.mdn.empty())
            narrow("mdn =", filter.mdn);
        // A plain serial reads the same in every version of the tables.
        if (!filter.partial && !filter.serial.empty() && StoredSerial(filter.serial) == filter.serial)
            narrow("serial =", filter.serial);
        if (filter.result)
            narrow("result =", ToString(*filter.result));
        if (filter.since)
            narrow("started_at >=", FormatUtcTimestamp(*filter.since));
        if (filter.before)
            narrow("started_at <", FormatUtcTimestamp(*filter.before));

        PgTransaction transaction(connection, connection.Deadline(), "BEGIN READ ONLY");
        connection.Exec("DECLARE newest NO SCROLL CURSOR FOR SELECT record FROM vavavediza.records WHERE " + where +
                            " ORDER BY started_at DESC, id DESC",
                        params, connection.Deadline());
        for (;;) {
            const PgRows rows =
                connection.Exec("FETCH " + std::to_string(kFetchRows) + " FROM newest", connection.Deadline());
            for (int row = 0; row < rows.Count(); ++row) {
                auto record = RunRecord::FromJson(rows.Text(row, 0));
                if (record && filter.Matches(*record) && !take(std::move(*record)))
                    return true;
            }
            if (rows.Count() < kFetchRows)
                return true;
        }
    });
    if (!result.Ok() && error != nullptr)
        *error = result.Error().text;
    return result.Ok();
}

std::optional<std::uint64_t> PgRecordsAfter(const std::string& url, const std::string& hash,
                                            const std::string& station, std::string* error,
                                            std::chrono::milliseconds timeout)
{
    if (error != nullptr)
        error->clear();
    auto result = GuardedStoreCall([&]() -> StoreResult<std::uint64_t> {
        PgConnection connection(url, PgConnection::Settings{timeout, "vavavediza verify"});
        connection.Connect(connection.Deadline());
        if (PgSchemaForReading(connection, connection.Deadline()) < kPgChainVersion)
            return std::uint64_t{0};
        // A line's hash names it among every station's: only the chain's
        // start is shared, and there the station tells whose it is.
        const PgRows rows = connection.Exec(
            "WITH RECURSIVE after(hash, depth) AS ("
            "  SELECT line_sha256, 1 FROM vavavediza.records"
            "  WHERE prev = $1 AND line_sha256 IS NOT NULL AND ($1 <> $2 OR station IS NOT DISTINCT FROM $3)"
            "  UNION ALL"
            "  SELECT r.line_sha256, a.depth + 1 FROM vavavediza.records r JOIN after a ON r.prev = a.hash"
            "  WHERE r.line_sha256 IS NOT NULL)"
            " SELECT coalesce(max(depth), 0) FROM after",
            PgParams{hash, std::string(kChainStart), station}, connection.Deadline());
        return static_cast<std::uint64_t>(rows.Int(0, 0));
    });
    if (!result.Ok()) {
        if (error != nullptr)
            *error = result.Error().text;
        return std::nullopt;
    }
    return result.Value();
}
